#include "meetings/capture_engine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/strcat.h"
#include "meetings/capture_streams.h"
#include "meetings/spool_writer.h"

namespace zorvi::meetings {

namespace {

float rms(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t count = a.size() + b.size();
  if (count == 0) return 0.0f;
  float sum = 0.0f;
  for (float x : a) sum += x * x;
  for (float x : b) sum += x * x;
  return std::sqrt(sum / static_cast<float>(count));
}

// max and min that ignore a NaN operand.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

std::string display_name(const std::shared_ptr<platform::AudioDevice>& device) {
  if (!device) return "none";
  auto name = device->name();
  return name ? *name : std::string("none");
}

}  // namespace

float capture_level(const std::vector<float>& mic, const std::vector<float>& mic_excess,
                    const std::vector<float>& system, const std::vector<float>& system_excess) {
  float louder = max_ignoring_nan(rms(mic, mic_excess), rms(system, system_excess));
  return min_ignoring_nan(1.0f, 3.0f * louder);
}

platform::OrderedJson level_json(float level) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, level);
  if (ec != std::errc()) return platform::OrderedJson(static_cast<double>(level));
  *end = '\0';
  // The double nearest the float's shortest text prints as that text.
  return platform::OrderedJson(std::strtod(text, nullptr));
}

CaptureResult run_meeting_capture(const CaptureEnvironment& env, std::shared_ptr<std::atomic<bool>> stop,
                                  base::OneShotSender<CaptureReadiness> ready, const std::filesystem::path& path,
                                  const std::string& spool) {
  const LineSink& log = env.log;
  auto input = env.host->default_input_device();
  std::string input_name = display_name(input);
  auto mic = open_capture_stream(input, false, "mic", log);
  auto output = env.host->default_output_device();
  std::string output_name = display_name(output);
  auto system = open_capture_stream(output, true, "loopback", log);
  std::unique_ptr<platform::AudioStream> keep_alive;
  if (system) keep_alive = open_keep_alive_stream(output, log);
  log(base::fmt(kSidesLine, mic.has_value(), input_name, system.has_value(), output_name, keep_alive != nullptr));

  auto close_streams = [&] {
    if (mic) mic->close();
    if (system) system->close();
    if (keep_alive) keep_alive->close();
  };

  if (!mic && !system) {
    log(kNeitherSideLine);
    ready.send(std::unexpected(std::string(kNoAudioAvailable)));
    return std::unexpected(std::string(kNoAudioAvailable));
  }

  auto created = SpoolWriter::create(path);
  if (!created) {
    std::string message = base::fmt(kCreateFileFailed, created.error());
    log(base::fmt(kSpoolCreateFailedLine, message));
    ready.send(std::unexpected(message));
    close_streams();
    return std::unexpected(message);
  }
  SpoolWriter writer = std::move(*created);
  // The starter may have given up waiting; the recording goes on regardless.
  (void)ready.send(MeetingCaptureSources{mic.has_value(), system.has_value()});

  SampleBuffer* mic_buffer = mic ? mic->buffer.get() : nullptr;
  SampleBuffer* system_buffer = system ? system->buffer.get() : nullptr;
  unsigned tick = 0;
  std::optional<std::string> failure;
  while (!stop->load()) {
    env.sleep(kTickPeriod);
    auto [m, s] = drain_aligned_samples(mic_buffer, system_buffer);
    if (auto w = writer.write_stereo_frames(m, s); !w) {
      failure = w.error();
      break;
    }
    std::vector<float> mb, sb;
    if (mic_buffer && system_buffer) {
      mb = drain_sample_backlog(*mic_buffer);
      sb = drain_sample_backlog(*system_buffer);
      if (auto w = writer.write_stereo_frames(mb, {}); !w) {
        failure = w.error();
        break;
      }
      if (auto w = writer.write_stereo_frames({}, sb); !w) {
        failure = w.error();
        break;
      }
    }
    if (++tick == kTicksPerFlush) {
      tick = 0;
      if (auto f = writer.flush(); !f) {
        failure = base::fmt(kWriteFailed, f.error());
        break;
      }
    }
    if (env.emit_level) env.emit_level(capture_level(m, mb, s, sb));
  }

  close_streams();
  if (failure) {
    // The first failure is the recording's answer; one in closing is only worth a line.
    if (auto closed = writer.close(); !closed) log(base::fmt(kSpoolCloseFailedLine, closed.error()));
    return std::unexpected(*failure);
  }
  auto [m, s] = drain_aligned_samples(mic_buffer, system_buffer);
  if (auto w = writer.write_stereo_frames(m, s); !w) return std::unexpected(w.error());
  std::vector<float> mic_rest = mic_buffer ? drain_sample_buffer(*mic_buffer, std::nullopt) : std::vector<float>{};
  std::vector<float> system_rest =
      system_buffer ? drain_sample_buffer(*system_buffer, std::nullopt) : std::vector<float>{};
  if (auto w = writer.write_stereo_frames(mic_rest, system_rest); !w) return std::unexpected(w.error());
  if (auto f = writer.finalize(); !f) return std::unexpected(base::fmt(kFinishFailed, f.error()));
  return CaptureSummary{spool, path, writer.frames_written()};
}

}  // namespace zorvi::meetings
