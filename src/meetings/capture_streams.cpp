/*
 * Opens the three kinds of stream a meeting recording needs. For capture, a device's default
 * format goes to a resampler, which the stream's callback feeds and which writes into a buffer
 * shared with the caller. The keep-alive stream instead plays silence to an output device. Both
 * openers build, then play, and after a failure they write one line to the sink and return
 * nothing. The sink is called without a check, so it must hold a function.
 */
#include "meetings/capture_streams.h"

#include <algorithm>

#include "base/strcat.h"

namespace zorvi::meetings {

std::optional<CaptureStream> open_capture_stream(const std::shared_ptr<platform::AudioDevice>& device, bool loopback,
                                                 std::string_view label, const LineSink& log) {
  // A missing device is the one failure that leaves no line.
  if (!device) return std::nullopt;
  // Loopback takes the output device's own format, although an input stream is then built on it.
  auto config = loopback ? device->default_output_config() : device->default_input_config();
  if (!config) {
    log(base::fmt(kNoDefaultConfigLine, label, config.error()));
    return std::nullopt;
  }
  auto buffer = std::make_shared<SampleBuffer>();
  auto resampler = std::make_shared<CaptureResampler>(buffer, config->channels, config->sample_rate);
  if (!platform::is_stream_format(config->format)) {
    log(base::fmt(kBuildFailedLine, label, base::fmt(kUnsupportedFormat, platform::sample_format_name(config->format))));
    return std::nullopt;
  }
  // The error callback outlives this call, while `label` is only a view, so it needs its own copy
  // of the text.
  std::string tag(label);
  // Holding the resampler by value keeps it alive as long as the callback exists.
  auto built = device->build_input_stream(
      *config, [resampler](const platform::InputSamples& samples) { resampler->push(samples); },
      [log, tag](const std::string& error) { report_capture_stream_error(log, tag, error); });
  if (!built) {
    log(base::fmt(kBuildFailedLine, label, built.error()));
    return std::nullopt;
  }
  auto stream = std::move(*built);
  if (auto played = stream->play(); !played) {
    log(base::fmt(kPlayFailedLine, label, played.error()));
    stream->close();
    return std::nullopt;
  }
  return CaptureStream{std::move(stream), std::move(buffer)};
}

void report_capture_stream_error(const LineSink& log, std::string_view label, std::string_view error) {
  log(base::fmt(kStreamErrorLine, label, error));
}

void fill_keep_alive_silence(const platform::OutputSamples& samples) {
  std::visit(
      [](auto span) {
        using T = typename decltype(span)::value_type;
        // Zero is silence for signed and floating-point samples. Unsigned ones rest at the middle
        // of their range: 256 / 2 = 128 for 8 bits, 65536 / 2 = 32768 for 16 bits. A zero there
        // would be the lowest level instead.
        T silence{};
        if constexpr (std::is_same_v<T, std::uint8_t>) silence = 128;
        if constexpr (std::is_same_v<T, std::uint16_t>) silence = 32768;
        std::fill(span.begin(), span.end(), silence);
      },
      samples);
}

std::unique_ptr<platform::AudioStream> open_keep_alive_stream(const std::shared_ptr<platform::AudioDevice>& device,
                                                              const LineSink& log) {
  if (!device) return nullptr;
  auto config = device->default_output_config();
  if (!config) {
    log(base::fmt(kKeepAliveNoConfigLine, config.error()));
    return nullptr;
  }
  auto format = platform::sample_format_name(config->format);
  if (!platform::is_stream_format(config->format)) {
    log(base::fmt(kKeepAliveUnsupportedLine, format));
    return nullptr;
  }
  auto built = device->build_output_stream(*config, fill_keep_alive_silence, [log](const std::string& error) {
    log(base::fmt(kKeepAliveStreamErrorLine, error));
  });
  if (!built) {
    log(base::fmt(kKeepAliveStartFailedLine, built.error()));
    return nullptr;
  }
  auto stream = std::move(*built);
  if (auto played = stream->play(); !played) {
    log(base::fmt(kKeepAliveStartFailedLine, played.error()));
    stream->close();
    return nullptr;
  }
  log(base::fmt(kKeepAlivePlayingLine, format));
  return stream;
}

}  // namespace zorvi::meetings
