/*
 * Runs at most one audio recording at a time on its own thread and hands back the file it wrote.
 * start() launches the thread and waits for its readiness; the ending methods take the session
 * out, raise the stop flag shared with the thread, join it and then keep or delete the file.
 * mutex_ guards session_, which holds the running recording or one whose start timed out. A stored
 * session whose stop flag is already raised is a timed-out one, and that is what stale() tests.
 */
#include "meetings/meeting_capture_state.h"

#include <system_error>

#include "base/crypto.h"
#include "base/oneshot.h"
#include "base/signal_stack.h"
#include "base/strcat.h"

namespace zorvi::meetings {

MeetingCaptureSession::MeetingCaptureSession(std::filesystem::path path, std::string spool,
                                             std::shared_ptr<std::atomic<bool>> stop)
    : path_(std::move(path)),
      spool_(std::move(spool)),
      stop_(std::move(stop)),
      result_(std::make_shared<std::optional<CaptureResult>>()) {}

MeetingCaptureSession::~MeetingCaptureSession() {
  // Destroying a joinable std::thread terminates the process. A session that was moved from no
  // longer has a joinable thread, so its destructor does nothing.
  if (thread_.joinable()) thread_.detach();
}

std::optional<CaptureResult> MeetingCaptureSession::join() {
  if (thread_.joinable()) thread_.join();
  // The thread writes *result_ without a lock; joining first is what orders that write before this
  // read. The value is moved out, so it can be taken only once.
  return std::move(*result_);
}

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::expected<MeetingCaptureSources, std::string> MeetingCaptureState::start() {
  std::lock_guard lock(mutex_);
  if (session_) {
    if (!session_->stale()) return std::unexpected(std::string(kAlreadyRecording));
    MeetingCaptureSession stale = std::move(*session_);
    session_.reset();
    discard(std::move(stale));
  }

  auto cache = services_.cache_dir ? services_.cache_dir() : std::unexpected(std::string("no cache folder"));
  if (!cache) return std::unexpected(base::fmt(kNoFolder, cache.error()));
  auto folder = *cache / kRecordingsFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A recording is a person's voice: the folder is the user's alone, one an older run made too.
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(base::fmt(kFolderNotCreated, ec.message()));

  std::string file = base::fmt("spool-{}.wav", base::uuid_v4());
  // One file under two names: the full path is used for writing and deleting, the relative
  // recordings/spool-<uuid>.wav is what callers are given.
  MeetingCaptureSession session(folder / file, base::cat(kRecordingsFolder, "/", file),
                                std::make_shared<std::atomic<bool>>(false));
  auto [sender, receiver] = base::make_oneshot<CaptureReadiness>();

  CaptureEnvironment env{services_.audio, services_.log, services_.tick_sleep, services_.emit_level};
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  try {
    // The thread shares ownership of the flag and the result and has its own copies of the paths,
    // so it refers to nothing inside the session and can go on after being detached.
    session.thread_ = std::thread([env = std::move(env), stop = session.stop_, sender = std::move(sender),
                                   path = session.path_, spool = session.spool_, result = session.result_]() mutable {
      base::ensure_signal_stack();
      try {
        *result = run_meeting_capture(env, stop, std::move(sender), path, spool);
      } catch (...) {
        // Left without a result: the stop reports the crash.
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kCouldNotStart));
  }

  auto ready = receiver.wait_for(services_.readiness_timeout, *services_.clock);
  // Two layers: the outer test says an answer came within the timeout, the inner one that the
  // sources opened.
  if (ready && *ready) {
    session.keep_awake = create_keep_awake_request(services_.power, kRecordingReason, services_.log);
    if (!session.keep_awake) services_.log(base::fmt(kNoSleepHoldLine, kRecordingTag));
    MeetingCaptureSources sources = **ready;
    session_.emplace(std::move(session));
    return sources;
  }
  if (ready) {
    std::string message = ready->error();
    services_.log(base::fmt(kSourcesFailedLine, message));
    (void)session.join();
    // Deleted only after the join, when the thread can no longer be writing to it.
    remove_quietly(session.path());
    return std::unexpected(message);
  }
  services_.log(kStartTimedOutLine);
  // The raised flag marks the session stale. It is stored all the same, so that the next start()
  // finds it and discards it.
  session.request_stop();
  session_.emplace(std::move(session));
  return std::unexpected(std::string(kCouldNotStart));
}

std::expected<std::string, std::string> MeetingCaptureState::stop() {
  std::optional<MeetingCaptureSession> taken;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return std::unexpected(std::string(kNotRecording));
    // Taken out under the lock and joined outside it, so active_spool() is not held up while the
    // thread finishes. emplace is needed because move assignment is deleted.
    taken.emplace(std::move(*session_));
    session_.reset();
  }
  MeetingCaptureSession& session = *taken;
  session.request_stop();
  auto result = session.join();
  std::expected<std::string, std::string> answer;
  if (!result) {
    answer = std::unexpected(std::string(kThreadCrashed));
  } else if (!*result) {
    services_.log(base::fmt(kThreadFailedLine, result->error()));
    answer = std::unexpected(result->error());
  } else {
    const CaptureSummary& summary = **result;
    // Whole seconds by integer division: 40000 frames are logged as ~2s.
    services_.log(base::fmt(kStoppedLine, summary.frames, summary.frames / 16000, summary.spool));
    if (summary.frames == 0) {
      remove_quietly(summary.path);
      answer = std::unexpected(std::string(kNoAudio));
    } else {
      answer = summary.spool;
    }
  }
  // Released only after the join, so the hold lasts until the thread has ended.
  if (session.keep_awake) session.keep_awake->release();
  return answer;
}

void MeetingCaptureState::cancel() {
  std::lock_guard lock(mutex_);
  if (!session_) return;
  MeetingCaptureSession session = std::move(*session_);
  session_.reset();
  discard(std::move(session));
}

std::optional<std::string> MeetingCaptureState::active_spool() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->spool();
}

// start() and cancel() call this with mutex_ held, so it must not lock it again. It works only on
// the session it was given.
void MeetingCaptureState::discard(MeetingCaptureSession session) {
  session.request_stop();
  (void)session.join();
  remove_quietly(session.path());
  if (session.keep_awake) session.keep_awake->release();
}

void MeetingCaptureState::shut_down() {
  std::optional<MeetingCaptureSession> taken;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    taken.emplace(std::move(*session_));
    session_.reset();
  }
  // Returning destroys taken, whose destructor detaches the thread.
  if (taken->stale()) return;  // its thread may be stuck opening devices: let it go
  taken->request_stop();
  (void)taken->join();
  if (taken->keep_awake) taken->keep_awake->release();
}

}  // namespace zorvi::meetings
