#pragma once
// One recording, on its own thread: opens both sides, reports readiness once, then every 100 ms
// writes what both sides delivered to the spool and sends the live level.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "meetings/diagnostic_lines.h"
#include "platform/audio_capture.h"
#include "platform/json.h"

namespace zorvi::meetings {

inline constexpr std::string_view kLevelEvent = "meeting-capture://level";
inline constexpr std::string_view kSidesLine = "[meeting_capture] sides: mic={} ({}) loopback={} ({}) keepalive={}";
inline constexpr std::string_view kNeitherSideLine = "[meeting_capture] neither microphone nor system audio could be opened";
inline constexpr std::string_view kNoAudioAvailable =
    "Couldn't capture any audio \u2014 no microphone or system audio was available.";
inline constexpr std::string_view kCreateFileFailed = "Couldn't create the recording file: {}";
inline constexpr std::string_view kSpoolCreateFailedLine = "[meeting_capture] spool create failed: {}";
inline constexpr std::string_view kSpoolCloseFailedLine = "[meeting_capture] spool close failed: {}";
inline constexpr std::string_view kFinishFailed = "Couldn't finish encoding the recording: {}";
inline constexpr std::chrono::milliseconds kTickPeriod{100};
inline constexpr unsigned kTicksPerFlush = 10;

// Which sides opened.
struct MeetingCaptureSources {
  bool mic = false;
  bool system_audio = false;
  platform::OrderedJson to_json() const { return platform::OrderedJson{{"mic", mic}, {"systemAudio", system_audio}}; }
  bool operator==(const MeetingCaptureSources&) const = default;
};

struct CaptureSummary {
  std::string spool;            // "recordings/<file>"
  std::filesystem::path path;   // absolute
  std::uint64_t frames = 0;
};

using CaptureReadiness = std::expected<MeetingCaptureSources, std::string>;
using CaptureResult = std::expected<CaptureSummary, std::string>;

// What a recording reaches outside itself.
struct CaptureEnvironment {
  std::shared_ptr<platform::AudioHost> host;
  LineSink log;
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause between ticks
  std::function<void(float level)> emit_level;           // failures are the emitter's to ignore
};

// The tick's level from the samples each side gave: 3 x the louder side's RMS, at most 1.
float capture_level(const std::vector<float>& mic, const std::vector<float>& mic_excess,
                    const std::vector<float>& system, const std::vector<float>& system_excess);
// The level as the event carries it: a bare number in its shortest single-precision form.
platform::OrderedJson level_json(float level);

// The body of the capture thread.
CaptureResult run_meeting_capture(const CaptureEnvironment& env, std::shared_ptr<std::atomic<bool>> stop,
                                  base::OneShotSender<CaptureReadiness> ready, const std::filesystem::path& path,
                                  const std::string& spool);

}  // namespace zorvi::meetings
