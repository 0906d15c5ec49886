/*
 * Runs the hang watch against a simulated clock and a scripted main thread, so long stalls take no
 * real time and logged instants can be compared to the millisecond. run_hang_watch posts a task
 * through FakeMainThread, which schedules the answer on SimClock, and the watch's own waits and
 * sleeps carry virtual time forward to it, all on the test's thread. Stalls must be set before
 * run(), and they also end it: post refuses work once the list is used up.
 */
#include "diagnostics/hang_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorvi::diag {
namespace {

using namespace std::chrono_literals;

// Virtual time on one thread: a wait that would block runs the scheduled happenings (the main
// thread answering, the wall clock being changed) in time order up to its deadline.
class SimClock final : public base::Clock {
 public:
  // Wall time is steady progress plus an offset, so shift_wall leaves steady_now(), and with it
  // deadlines and sleeps, untouched.
  base::SystemTime now() const override { return base::from_unix_millis(wall_offset_ms_) + (steady_ - origin_); }
  base::SteadyTime steady_now() const override { return steady_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    run_until(steady_ + d, [] { return false; });
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, base::SteadyTime deadline,
                  const std::function<bool()>& ready) override {
    // Happenings run on this same thread and may take the caller's mutex themselves, so it is
    // released here and locked just for each check of ready.
    lock.unlock();
    bool done = run_until(deadline, [&] {
      std::unique_lock relock(*lock.mutex());
      return ready();
    });
    lock.lock();
    return done || ready();
  }

  void at(std::chrono::milliseconds when, std::function<void()> happening) {
    schedule_.emplace(origin_ + when, std::move(happening));
  }
  void shift_wall(std::chrono::milliseconds by) { wall_offset_ms_ += by.count(); }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_ - origin_);
  }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  bool run_until(base::SteadyTime deadline, const std::function<bool()>& ready) {
    for (;;) {
      if (ready()) return true;
      auto next = schedule_.begin();
      // A happening due exactly at the deadline still runs, so an answer at that instant is in
      // time.
      if (next == schedule_.end() || next->first > deadline) break;
      steady_ = std::max(steady_, next->first);
      // The entry leaves the schedule before it is called, so a happening can schedule others
      // without being found a second time.
      auto happening = std::move(next->second);
      schedule_.erase(next);
      happening();
    }
    steady_ = std::max(steady_, deadline);
    return ready();
  }

  base::SteadyTime origin_ = base::SteadyTime(std::chrono::hours(1));
  base::SteadyTime steady_ = origin_;
  std::int64_t wall_offset_ms_ = 1'767'225'600'000;
  std::multimap<base::SteadyTime, std::function<void()>> schedule_;
};

// The main thread: answers each posted task after the stall of its cycle; after the last cycle
// it takes no more work.
struct FakeMainThread {
  SimClock& clock;
  std::vector<std::chrono::milliseconds> stalls;
  std::vector<std::chrono::milliseconds> posted_at;
  bool drop_last = false;  // the event loop ends with the last task still queued

  bool post(std::function<void()> task) {
    std::size_t cycle = posted_at.size();
    if (cycle >= stalls.size()) return false;
    posted_at.push_back(clock.elapsed());
    if (drop_last && cycle + 1 == stalls.size()) {
      // Destroys the task when its answer would have been due, without calling it, so its captures
      // are released and the watch can notice.
      clock.at(clock.elapsed() + stalls[cycle], [t = std::move(task)]() mutable { t = nullptr; });
    } else {
      clock.at(clock.elapsed() + stalls[cycle], std::move(task));
    }
    return true;
  }
};

struct Watch {
  SimClock clock;
  FakeMainThread main{clock, {}};
  std::vector<std::string> lines;

  void run() {
    HangWatchOptions options;
    options.clock = &clock;
    options.log_line = [this](std::string_view level, std::string_view message) {
      lines.push_back(std::string(level) + " " + std::string(message) + " @" +
                      std::to_string(clock.elapsed().count()));
    };
    run_hang_watch([this](std::function<void()> task) { return main.post(std::move(task)); }, std::move(options));
  }
};

TEST(HangWatch, QuickAnswersLogNothingAndPingEveryTwoSeconds) {
  Watch w;
  w.main.stalls = {10ms, 4900ms, 0ms};
  w.run();
  EXPECT_TRUE(w.lines.empty());
  // Each post follows the previous answer by 2 s: 10 + 2000 = 2010, then 2010 + 4900 + 2000 =
  // 8910.
  EXPECT_EQ(w.main.posted_at, (std::vector<std::chrono::milliseconds>{0ms, 2010ms, 8910ms}));
}

TEST(HangWatch, LongStallWarnsOnceAndReportsTheRecovery) {
  Watch w;
  w.main.stalls = {12000ms, 0ms};
  w.run();
  EXPECT_EQ(w.lines, (std::vector<std::string>{"WARN main thread unresponsive for 5 s @5000",
                                               "INFO main thread recovered after 12 s @12000"}));
  EXPECT_EQ(w.main.posted_at, (std::vector<std::chrono::milliseconds>{0ms, 14000ms}));
}

TEST(HangWatch, TwoStalledCyclesLogInOrder) {
  Watch w;
  w.main.stalls = {6000ms, 7500ms, 0ms};
  w.run();
  // The second task goes out at 6000 + 2000 = 8000, so its warning falls at 13000 and its answer
  // at 15500; the 7.5 s stall is cut to whole seconds.
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         "WARN main thread unresponsive for 5 s @5000", "INFO main thread recovered after 6 s @6000",
                         "WARN main thread unresponsive for 5 s @13000", "INFO main thread recovered after 7 s @15500"}));
}

TEST(HangWatch, WallClockSetBackChangesOnlyTheNumbers) {
  Watch w;
  w.main.stalls = {8000ms, 0ms};
  w.clock.at(6000ms, [&] { w.clock.shift_wall(-60s); });
  w.run();
  // By the wall clock the answer comes 8 - 60 = -52 s after the post, which is reported as 0.
  // Waits and pauses follow steady time, so the next post still comes at 8000 + 2000.
  EXPECT_EQ(w.lines, (std::vector<std::string>{"WARN main thread unresponsive for 5 s @5000",
                                               "INFO main thread recovered after 0 s @8000"}));
  EXPECT_EQ(w.main.posted_at[1], 10000ms);
}

TEST(HangWatch, EndsSilentlyWhenTheTaskIsDroppedUnrun) {
  Watch w;
  w.main.stalls = {0ms, 7000ms};
  w.main.drop_last = true;
  w.run();  // returns: the second task was dropped
  // Posted at 2000 and dropped at 9000: no recovery line and no third post follow.
  EXPECT_EQ(w.lines, std::vector<std::string>{"WARN main thread unresponsive for 5 s @7000"});
  EXPECT_EQ(w.main.posted_at.size(), 2u);
}

TEST(HangWatch, EndsWhenPostingFails) {
  Watch w;
  w.main.stalls = {};
  w.run();
  EXPECT_TRUE(w.lines.empty());
  EXPECT_TRUE(w.main.posted_at.empty());
  EXPECT_TRUE(w.clock.sleeps.empty());
}

}  // namespace
}  // namespace zorvi::diag
