#pragma once
// Checks again and again that the main thread still runs the work posted to it, and logs when
// it stops answering for 5 s and when it answers again.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/time.h"
#include "platform/app.h"

namespace zorvi::diag {

inline constexpr std::chrono::seconds kHangWaitSlice{5};
inline constexpr std::chrono::seconds kHangPingPause{2};
inline constexpr std::string_view kHangWatchThreadName = "hang-watch";
inline constexpr std::string_view kMainThreadUnresponsive = "main thread unresponsive for {} s";
inline constexpr std::string_view kMainThreadRecovered = "main thread recovered after {} s";

// One cycle's reply channel: the posted task holds the sending end, the watch the receiving end.
class HangReply {
 public:
  enum class State { Pending, Answered, Dropped };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<HangReply> reply) : reply_(std::move(reply)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Gone without sending: the task was dropped unrun.
    ~Sender();
    void send();

   private:
    std::shared_ptr<HangReply> reply_;
  };

  // Pending when the deadline passed first.
  State wait_until(base::Clock& clock, base::SteadyTime deadline);

 private:
  void finish(State state);

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
};

// Queues a task for the main thread; false when it can take no more work.
using MainThreadPoster = std::function<bool(std::function<void()>)>;
using HangLogLine = std::function<void(std::string_view level, std::string_view message)>;

struct HangWatchOptions {
  base::Clock* clock = nullptr;  // the system clock when null
  HangLogLine log_line;          // write_native_log_line when empty
};

// Returns only when the main thread can no longer take work.
void run_hang_watch(const MainThreadPoster& post, HangWatchOptions options = {});
// The log folder is kept for the life of the watch but not read.
void run_hang_watch(const platform::AppHandle& app, const std::filesystem::path& log_dir);

// Starts the thread "hang-watch"; a thread that cannot be created means no watch, silently.
void spawn_hang_watch(platform::AppHandle app, std::filesystem::path log_dir);

}  // namespace zorvi::diag
