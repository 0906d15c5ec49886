#pragma once
// Opening the microphone and system-audio capture streams, and the silent output stream that
// keeps the output device playing while its loopback is captured.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/diagnostic_lines.h"
#include "meetings/sample_buffer.h"
#include "platform/audio_capture.h"

namespace zorvi::meetings {

inline constexpr std::string_view kNoDefaultConfigLine = "[meeting_capture] {}: no default config: {}";
inline constexpr std::string_view kBuildFailedLine = "[meeting_capture] {}: build failed: {}";
inline constexpr std::string_view kPlayFailedLine = "[meeting_capture] {}: play failed: {}";
inline constexpr std::string_view kStreamErrorLine = "[meeting_capture] {} stream error: {}";
inline constexpr std::string_view kUnsupportedFormat = "unsupported sample format: {}";
inline constexpr std::string_view kKeepAliveNoConfigLine = "[meeting_capture] loopback keep-alive: no default config: {}";
inline constexpr std::string_view kKeepAliveUnsupportedLine = "[meeting_capture] loopback keep-alive: unsupported format: {}";
inline constexpr std::string_view kKeepAliveStreamErrorLine = "[meeting_capture] loopback keep-alive: stream error: {}";
inline constexpr std::string_view kKeepAliveStartFailedLine = "[meeting_capture] loopback keep-alive: couldn't start: {}";
inline constexpr std::string_view kKeepAlivePlayingLine = "[meeting_capture] loopback keep-alive: playing silence ({})";

// A playing capture stream and the buffer its callback fills. Closing the stream stops the
// callbacks; the buffer lives on with whoever holds it.
struct CaptureStream {
  std::unique_ptr<platform::AudioStream> stream;
  std::shared_ptr<SampleBuffer> buffer;

  void close() {
    if (stream) stream->close();
  }
};

// Nothing (after a diagnostic line, except for a missing device) when the stream cannot be
// opened and started. `label` is "mic" or "loopback".
std::optional<CaptureStream> open_capture_stream(const std::shared_ptr<platform::AudioDevice>& device, bool loopback,
                                                 std::string_view label, const LineSink& log);

// The error callback of a capture stream.
void report_capture_stream_error(const LineSink& log, std::string_view label, std::string_view error);

// Fills an output buffer with the format's silence.
void fill_keep_alive_silence(const platform::OutputSamples& samples);

std::unique_ptr<platform::AudioStream> open_keep_alive_stream(const std::shared_ptr<platform::AudioDevice>& device,
                                                              const LineSink& log);

}  // namespace zorvi::meetings
