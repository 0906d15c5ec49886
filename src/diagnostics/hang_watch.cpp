/*
 * Posts a small task to the main thread, waits for its answer, pauses and starts over, logging
 * once when the wait outlasts a slice and once when the answer then comes. Each round has its own
 * HangReply, shared by the waiting thread and the Sender inside the task. The Sender reports
 * either an answer or its own destruction, so the watch also learns that a task will not run, and
 * ends.
 */
#include "diagnostics/hang_watch.h"

#include <pthread.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/signal_stack.h"
#include "base/strcat.h"
#include "diagnostics/native_log.h"

namespace zorvi::diag {
namespace {

// Milliseconds since the Unix epoch; a clock before the epoch reads as 0.
std::int64_t wall_ms(const base::Clock& clock) {
  std::int64_t ms = base::to_unix_millis(clock.now());
  return ms < 0 ? 0 : ms;
}

}  // namespace

HangReply::Sender::~Sender() {
  if (reply_) reply_->finish(State::Dropped);
}

void HangReply::Sender::send() {
  if (reply_) reply_->finish(State::Answered);
  // Lets go of the channel so the destructor has nothing left to report.
  reply_.reset();
}

void HangReply::finish(State state) {
  std::lock_guard lock(mutex_);
  // The first outcome stands; a later one is ignored.
  if (state_ != State::Pending) return;
  state_ = state;
  changed_.notify_all();
}

HangReply::State HangReply::wait_until(base::Clock& clock, base::SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, deadline, [&] { return state_ != State::Pending; });
  return state_;
}

void run_hang_watch(const MainThreadPoster& post, HangWatchOptions options) {
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock::instance();
  HangLogLine log_line = options.log_line ? std::move(options.log_line) : HangLogLine(write_native_log_line);
  for (;;) {
    auto reply = std::make_shared<HangReply>();
    const std::int64_t ping_ms = wall_ms(clock);
    auto sender = std::make_shared<HangReply::Sender>(reply);
    bool posted = post([sender] { sender->send(); });
    // The queued task must be the last holder. With this copy alive, a task discarded unrun would
    // not report Dropped and the loop below would wait forever.
    sender.reset();
    if (!posted) return;

    auto elapsed_seconds = [&] {
      std::int64_t diff = wall_ms(clock) - ping_ms;
      return (diff < 0 ? 0 : diff) / 1000;
    };

    bool warned = false;
    HangReply::State state;
    // With an answer after 12 s, slices end at 5 and 10 s, but the warning is logged only at 5 s
    // and the recovery line then gives 12 s.
    while ((state = reply->wait_until(clock, clock.deadline_after(kHangWaitSlice))) == HangReply::State::Pending) {
      if (!warned) {
        log_line("WARN", base::fmt(kMainThreadUnresponsive, elapsed_seconds()));
        warned = true;
      }
    }
    if (state == HangReply::State::Dropped) return;
    if (warned) log_line("INFO", base::fmt(kMainThreadRecovered, elapsed_seconds()));
    reply.reset();
    clock.sleep_for(kHangPingPause);
  }
}

void run_hang_watch(const platform::AppHandle& app, const std::filesystem::path& /*log_dir*/) {
  run_hang_watch([&app](std::function<void()> task) { return app->run_on_main_thread(std::move(task)); });
}

void spawn_hang_watch(platform::AppHandle app, std::filesystem::path log_dir) {
  try {
    // The thread owns app and log_dir, since it is detached and can outlive the caller.
    std::thread watch([app = std::move(app), log_dir = std::move(log_dir)] {
      pthread_setname_np(pthread_self(), std::string(kHangWatchThreadName).c_str());
      base::ensure_signal_stack();
      run_hang_watch(app, log_dir);
    });
    watch.detach();
  } catch (...) {
    // No watch for the rest of the process.
  }
}

}  // namespace zorvi::diag
