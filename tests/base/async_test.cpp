#include "base/async.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/oneshot.h"
#include "support/sanitizer.h"

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

// A hang here is a failure, not a wait: the bound only keeps a broken build from stalling.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(Runtime, SpawnRunsOnWorkersAndReturnsTheResult) {
  Runtime rt(Runtime::Options{2, 4});
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_FALSE(rt.on_runtime_thread());
  auto f = rt.spawn([&] { return rt.on_runtime_thread() ? 42 : -1; });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(block_on(std::move(f)), 42);
}

// A process held to fewer CPUs than the machine has sizes its pool by what it may use.
TEST(Runtime, TheDefaultPoolFollowsTheCpusThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned confined = 0, workers = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    confined = usable_cpus();
    workers = Runtime().worker_count();
  }).join();
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(workers, 2u);
}

TEST(Runtime, MoveOnlyTasksAndResults) {
  Runtime rt(Runtime::Options{2, 2});
  auto owned = std::make_unique<int>(5);
  auto f = rt.spawn_blocking([p = std::move(owned)]() mutable { return std::move(p); });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(*f.get(), 5);
}

TEST(Runtime, ExceptionsReachTheFutureAndTheRuntimeGoesOn) {
  Runtime rt(Runtime::Options{2, 2});
  auto bad = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(ready(bad));
  EXPECT_THROW(bad.get(), std::runtime_error);
  auto good = rt.spawn([] { return 1; });
  ASSERT_TRUE(ready(good));
  EXPECT_EQ(good.get(), 1);
}

TEST(Runtime, BlockingPoolGrowsForTasksThatWaitOnEachOther) {
  // Four tasks that can only finish together: they need four threads at once.
  Runtime rt(Runtime::Options{2, 64});
  std::latch all_in(4);
  std::vector<std::future<std::thread::id>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(rt.spawn_blocking([&] {
      all_in.arrive_and_wait();
      return std::this_thread::get_id();
    }));
  }
  std::set<std::thread::id> ids;
  for (auto& f : futures) {
    ASSERT_TRUE(ready(f));
    ids.insert(f.get());
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(Runtime, BlockingPoolStopsGrowingAtItsLimit) {
  Runtime rt(Runtime::Options{2, 1});
  auto a = rt.spawn_blocking([] { return std::this_thread::get_id(); });
  auto b = rt.spawn_blocking([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_EQ(a.get(), b.get());
}

TEST(Runtime, BlockingWorkDoesNotStallTheWorkers) {
  Runtime rt(Runtime::Options{2, 8});
  auto [tx, rx] = make_oneshot<int>();
  // The blocking task waits for a value that only a worker task sends.
  auto waiting = rt.spawn_blocking([r = std::move(rx)]() mutable { return r.wait().value_or(-1); });
  rt.spawn([t = std::move(tx)]() mutable { t.send(7); });
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), 7);
}

TEST(Runtime, TimersFireAndCancel) {
  Runtime rt(Runtime::Options{2, 2});
  auto [tx, rx] = make_oneshot<int>();
  auto fired = rt.post_after(1ms, [t = std::move(tx)]() mutable { t.send(1); });
  EXPECT_EQ(rx.wait().value(), 1);
  EXPECT_FALSE(fired.cancel());  // too late

  std::atomic<bool> ran{false};
  auto pending = rt.post_after(1h, [&] { ran = true; });
  EXPECT_TRUE(pending.cancel());
  EXPECT_FALSE(pending.cancel());
  rt.shutdown();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(Runtime, ExposesItsIoContextForTimersAndSockets) {
  Runtime rt(Runtime::Options{2, 2});
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      timer(rt.executor(), 1ms);
  std::promise<bool> done;
  timer.async_wait([&](const boost::system::error_code& ec) { done.set_value(!ec); });
  auto f = done.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
}

TEST(Runtime, ShutdownIsIdempotentAndGlobalIsOne) {
  {
    Runtime rt;
    EXPECT_GE(rt.worker_count(), 2u);
    rt.shutdown();
    rt.shutdown();
  }
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  auto f = Runtime::global().spawn([] { return 3; });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), 3);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The workers start one another in the background; a shutdown that comes while they do must
// still find and join every one, and all of them must come up for one that does not.
TEST(Runtime, EveryWorkerStartsAndAnEarlyShutdownJoinsThemAll) {
  ZORVI_SKIP_THREAD_COUNT_UNDER_TSAN();
  // Other tests of this process may leave threads that are still starting or ending: count
  // once the number has held still for a while.
  std::size_t before = thread_count();
  for (int still = 0, i = 0; still < 10 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    std::size_t now = thread_count();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  for (int round = 0; round < 20; ++round) {
    Runtime rt(Runtime::Options{8, 1});
    if (round % 2 == 0) std::this_thread::yield();
    rt.shutdown();
    // A joined thread can linger in the task list for a moment after it ended (longer on a loaded
    // machine); the kernel offers nothing to wait on for that.
    for (int i = 0; i < 2000 && thread_count() > before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(thread_count(), before) << "round " << round;
  }
  Runtime rt(Runtime::Options{8, 1});
  std::set<std::thread::id> seen;
  std::mutex mutex;
  std::latch all(8);
  for (int i = 0; i < 8; ++i) {
    rt.post_worker([&] {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      // Each task holds its worker until all eight run at once.
      all.arrive_and_wait();
    });
  }
  all.wait();
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace zorvi::base
