#pragma once
// The one recording that may run at a time: starting it (with the wait for its readiness),
// stopping, cancelling, and the spool it writes.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/time.h"
#include "meetings/capture_engine.h"
#include "meetings/diagnostic_lines.h"
#include "meetings/keep_awake.h"
#include "platform/power.h"

namespace zorvi::meetings {

inline constexpr std::string_view kAlreadyRecording = "A recording is already in progress.";
inline constexpr std::string_view kNoFolder = "Couldn't locate the recording folder: {}";
inline constexpr std::string_view kFolderNotCreated = "Couldn't create the recording folder: {}";
inline constexpr std::string_view kCouldNotStart = "Couldn't start audio capture.";
inline constexpr std::string_view kNotRecording = "No recording in progress.";
inline constexpr std::string_view kThreadCrashed = "The recording thread crashed.";
inline constexpr std::string_view kNoAudio = "The recording produced no audio.";
inline constexpr std::string_view kSourcesFailedLine = "[meeting_capture] start: sources failed to open: {}";
inline constexpr std::string_view kStartTimedOutLine = "[meeting_capture] start: timed out waiting for the audio sources";
inline constexpr std::string_view kThreadFailedLine = "[meeting_capture] stop: capture thread failed: {}";
inline constexpr std::string_view kStoppedLine = "[meeting_capture] stop: {} samples (~{}s) spooled at {}";
inline constexpr std::string_view kRecordingsFolder = "recordings";
inline constexpr std::chrono::seconds kReadinessTimeout{10};

// What the recorder reaches outside itself; the application fills it from its services.
struct RecorderServices {
  std::shared_ptr<platform::AudioHost> audio;
  std::shared_ptr<platform::PowerApi> power;
  LineSink log;
  std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;
  std::function<void(float level)> emit_level;
  std::function<void(std::chrono::milliseconds)> tick_sleep;  // real sleeps unless a test says otherwise
  base::Clock* clock = &base::SystemClock::instance();        // for the readiness wait
  std::chrono::nanoseconds readiness_timeout = kReadinessTimeout;
};

// A running, or timed-out, recording.
class MeetingCaptureSession {
 public:
  MeetingCaptureSession(std::filesystem::path path, std::string spool, std::shared_ptr<std::atomic<bool>> stop);
  MeetingCaptureSession(MeetingCaptureSession&&) = default;
  MeetingCaptureSession& operator=(MeetingCaptureSession&&) = delete;
  // A thread still running is let go explicitly, never destroyed joinable.
  ~MeetingCaptureSession();

  const std::filesystem::path& path() const { return path_; }
  const std::string& spool() const { return spool_; }
  bool stale() const { return stop_->load(); }
  void request_stop() { stop_->store(true); }
  // Waits for the thread; nothing means it ended without a result (it crashed).
  std::optional<CaptureResult> join();

  std::optional<KeepAwakeRequest> keep_awake;

 private:
  friend class MeetingCaptureState;
  std::filesystem::path path_;
  std::string spool_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::shared_ptr<std::optional<CaptureResult>> result_;
};

class MeetingCaptureState {
 public:
  explicit MeetingCaptureState(RecorderServices services) : services_(std::move(services)) {}

  std::expected<MeetingCaptureSources, std::string> start();
  // The relative spool path of the recording kept.
  std::expected<std::string, std::string> stop();
  void cancel();
  std::optional<std::string> active_spool() const;
  // At application exit: a running recording is ended as a stop would end it, so everything
  // captured reaches its file; a timed-out one is let go.
  void shut_down();

  const RecorderServices& services() const { return services_; }

 private:
  // Ends a session and throws its recording away.
  void discard(MeetingCaptureSession session);

  RecorderServices services_;
  mutable std::mutex mutex_;
  std::optional<MeetingCaptureSession> session_;
};

}  // namespace zorvi::meetings
