// Sleeps, blocking calls, time limits and detached tasks; fairness of the coroutine locks;
// frames destroyed with their io_context; many waiters holding no threads.

#include "base/co.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async_mutex.h"
#include "base/async_rwlock.h"
#include "base/notify.h"
#include "base/oneshot.h"
#include "base/semaphore.h"
#include "co_test_util.h"
#include "support/counter.h"
#include "support/sanitizer.h"

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
using testing::discard;
using testing::Loop;
using testing::Outcome;
using testing::take;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts what has begun on the runtime's threads, for a test to wait on.
using Arrivals = testsupport::Counter;

// Every worker of `runtime` takes one task and holds it until all have theirs: true once all of
// the workers run.
bool every_worker_runs(Runtime& runtime) {
  auto arrivals = std::make_shared<Arrivals>();
  const int workers = static_cast<int>(runtime.worker_count());
  for (int i = 0; i < workers; ++i) {
    runtime.post_worker([arrivals, workers] {
      arrivals->add();
      arrivals->wait_for(workers);
    });
  }
  return arrivals->wait_for(workers);
}

// Waits for the end of each handle `which` picks by its index; false at the first that runs on.
template <class Pick>
bool every_end(const std::vector<CancelHandle>& handles, Pick which) {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (which(i) && !handles[i].wait_done(20s)) return false;
  }
  return true;
}

TEST(CoSleep, ManualClockSleepEndsOnlyWhenTheClockPassesTheDeadline) {
  Loop loop;
  ManualClock clock(ManualClock::SleepMode::Block);
  Outcome out;
  loop.spawn(sleep_for(5s, clock), &out);
  loop.drain();
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(4999ms);
  loop.drain();
  EXPECT_FALSE(out.finished);
  clock.advance(1ms);
  loop.drain();
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.aborted);
  EXPECT_EQ(clock.waiters(), 0u);

  // Advance mode: the sleep moves the clock itself and ends at once.
  ManualClock advancing;
  auto before = advancing.steady_now();
  Outcome quick;
  loop.spawn(sleep_for(3s, advancing), &quick);
  loop.drain();
  EXPECT_TRUE(quick.finished);
  EXPECT_EQ(advancing.steady_now() - before, 3s);
}

// The clock moves the moment a sleeper's alarm is set, from another thread, while the sleeper may
// still be storing the alarm's id: the sleep ends, and its frame goes, cleanly every time.
TEST(CoSleep, AnAlarmDueWhileItIsBeingSetEndsTheSleepCleanly) {
  Runtime runtime(Runtime::Options{4, 1});
  ManualClock clock(ManualClock::SleepMode::Block);
  for (int i = 0; i < 300; ++i) {
    auto done = boost::asio::co_spawn(runtime.io_context(), sleep_for(1s, clock), boost::asio::use_future);
    ASSERT_TRUE(clock.wait_for_waiters(1)) << i;
    clock.advance(1s);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << i;
    done.get();
  }
  runtime.shutdown();
}

TEST(CoSleep, RealTimerSleepsEndAndSystemClockSleepsAreRealToo) {
  Loop loop;
  Outcome a, b, c;
  loop.spawn(sleep_for(1ms), &a);
  loop.spawn(sleep_until(std::chrono::steady_clock::now()), &b);
  loop.spawn(sleep_for(1ms, SystemClock::instance()), &c);
  loop.io.run();
  for (auto* o : {&a, &b, &c}) {
    EXPECT_TRUE(o->finished);
    EXPECT_FALSE(o->aborted);
  }
}

Awaitable<void> call_blocking(Runtime* runtime, std::thread::id* ran_on, std::thread::id* resumed_on, int* value) {
  *value = co_await run_blocking(*runtime, [ran_on] {
    *ran_on = std::this_thread::get_id();
    return 42;
  });
  *resumed_on = std::this_thread::get_id();
}

Awaitable<void> call_throwing(Runtime* runtime) {
  co_await run_blocking(*runtime, []() -> void { throw std::runtime_error("disk on fire"); });
}

TEST(CoBlocking, RunsOnTheBlockingPoolAndResumesOnTheCallersExecutor) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 2});
  Loop loop;  // run by this thread
  std::thread::id ran_on, resumed_on;
  int value = 0;
  Outcome ok, failed;
  loop.spawn(call_blocking(&runtime, &ran_on, &resumed_on, &value), &ok);
  loop.spawn(call_throwing(&runtime), &failed);
  loop.io.run();
  EXPECT_TRUE(ok.finished);
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(failed.finished);
  EXPECT_EQ(failed.error, "disk on fire");
}

TEST(CoBlocking, ACallTheStoppedPoolDropsEndsAborted) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 1});
  runtime.shutdown();
  Loop loop;
  Outcome out;
  loop.spawn(discard(run_blocking(runtime, [] { return 1; })), &out);
  loop.io.run();
  EXPECT_TRUE(out.finished);
  EXPECT_TRUE(out.aborted) << out.error;
}

// Lives in a blocking job's captures. As it goes it runs whatever its caller's loop has ready,
// so a caller already told of the answer would resume here, before the captures are gone.
struct ReleaseProbe {
  boost::asio::io_context* io;
  std::atomic<bool>* resumed;
  std::atomic<bool>* resumed_first;
  std::promise<void>* gone;
  ~ReleaseProbe() {
    io->poll();
    *resumed_first = resumed->load();
    gone->set_value();
  }
};

Awaitable<void> call_holding(Runtime* runtime, std::shared_ptr<ReleaseProbe> probe, std::atomic<bool>* resumed) {
  auto op = run_blocking(*runtime, [held = std::move(probe)] { return held != nullptr; });
  co_await std::move(op);
  *resumed = true;
}

// A caller that has its answer may count on the job's captures being released: what they hold
// (a file, a slot) is free by then.
TEST(CoBlocking, TheJobsCapturesGoBeforeTheCallerResumes) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 1});
  Loop loop;
  std::atomic<bool> resumed = false, resumed_first = true;
  std::promise<void> gone;
  auto released = gone.get_future();
  Outcome out;
  loop.spawn(call_holding(&runtime, std::make_shared<ReleaseProbe>(&loop.io, &resumed, &resumed_first, &gone),
                          &resumed),
             &out);
  loop.io.poll();  // the call starts and waits for its job
  ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
  loop.io.run();
  EXPECT_TRUE(out.finished) << out.error;
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(resumed_first);
}

Awaitable<void> limited(Awaitable<int> op, std::chrono::nanoseconds limit, std::optional<std::expected<int, TimedOut>>* into) {
  // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
  auto limited_op = with_timeout(std::move(op), limit);
  into->emplace(co_await std::move(limited_op));
}

Awaitable<int> value_after(OneShotReceiver<int>* rx) {
  auto got = co_await rx->async_receive();
  co_return got.value_or(-1);
}

Awaitable<int> wait_forever(Notify* never, Outcome* inner) {
  auto tracked = testing::track(never->async_wait(), inner);
  co_await std::move(tracked);
  if (inner->aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return 1;
}

Awaitable<int> throws_now() {
  throw std::runtime_error("bad answer");
  co_return 0;
}

TEST(CoTimeout, GivesTheValueTimedOutOrTheOpsException) {
  Loop loop;
  auto [tx, rx] = make_oneshot<int>();
  tx.send(5);
  Notify never;
  Outcome inner;

  std::optional<std::expected<int, TimedOut>> fast, slow, thrown;
  Outcome fast_out, slow_out, thrown_out;
  loop.spawn(limited(value_after(&rx), 10s, &fast), &fast_out);
  loop.spawn(limited(wait_forever(&never, &inner), 1ms, &slow), &slow_out);
  loop.spawn(limited(throws_now(), 10s, &thrown), &thrown_out);
  loop.io.run();  // ends only when the cancelled op has wound up and the long timer is gone

  EXPECT_EQ(fast, (std::expected<int, TimedOut>(5)));
  EXPECT_EQ(slow, (std::expected<int, TimedOut>(std::unexpected(TimedOut{}))));
  EXPECT_TRUE(inner.aborted);  // the op was cancelled, not left waiting
  never.notify_one();
  EXPECT_TRUE(never.has_permit());  // and nobody is queued any more
  EXPECT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown_out.error, "bad answer");
}

TEST(CoTimeout, CancellingTheCallerIsNotATimeout) {
  Loop loop;
  Notify never;
  std::optional<std::expected<void, TimedOut>> result;
  Outcome out;
  auto handle = loop.spawn(take(with_timeout(never.async_wait(), 1h), &result), &out);
  loop.drain();
  handle.cancel();
  loop.io.run();
  EXPECT_TRUE(out.aborted) << out.error;
  EXPECT_FALSE(result.has_value());
}

Awaitable<void> hold_then_park(AsyncMutex* mutex, AsyncSemaphore* semaphore, bool* holding) {
  auto guard = co_await mutex->async_lock();
  auto permit = co_await semaphore->async_acquire();
  *holding = true;
  co_await sleep_for(1h);
}

TEST(CoFrames, DestroyingTheContextReleasesWhatSuspendedFramesHoldAndQueue) {
  AsyncMutex mutex;
  AsyncSemaphore semaphore(1);
  AsyncRwLock rw;
  auto reader = rw.try_lock_shared();
  bool holding = false;
  {
    Loop loop;
    loop.spawn(hold_then_park(&mutex, &semaphore, &holding));
    loop.spawn(discard(mutex.async_lock()));          // queued behind the holder
    loop.spawn(discard(semaphore.async_acquire()));   // queued for the only permit
    loop.spawn(discard(rw.async_lock()));             // a writer queued behind the reader
    loop.drain();
    ASSERT_TRUE(holding);
    EXPECT_EQ(semaphore.waiting(), 1u);
    EXPECT_EQ(rw.waiting(), 1u);
  }  // the io_context goes without ever running again
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 0u);
  EXPECT_EQ(rw.waiting(), 0u);
  reader.reset();
  EXPECT_TRUE(rw.try_lock().has_value());
}

Awaitable<void> read_and_log(AsyncRwLock* rw, std::vector<std::string>* log, std::string name, Notify* done) {
  auto guard = co_await rw->async_lock_shared();
  log->push_back(name);
  co_await done->async_wait();
}

Awaitable<void> write_and_log(AsyncRwLock* rw, std::vector<std::string>* log, std::string name, Notify* done) {
  auto guard = co_await rw->async_lock();
  log->push_back(name);
  co_await done->async_wait();
}

TEST(CoRwLock, ServesInArrivalOrderAndLetsNoReaderPastAQueuedWriter) {
  Loop loop;
  AsyncRwLock rw;
  std::vector<std::string> log;
  Notify r1_done, w1_done, r2_done, r3_done, w2_done;
  loop.spawn(read_and_log(&rw, &log, "r1", &r1_done));
  loop.drain();
  loop.spawn(write_and_log(&rw, &log, "w1", &w1_done));
  loop.spawn(read_and_log(&rw, &log, "r2", &r2_done));
  loop.spawn(read_and_log(&rw, &log, "r3", &r3_done));
  loop.spawn(write_and_log(&rw, &log, "w2", &w2_done));
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(rw.try_lock_shared().has_value()) << "a reader must not pass the queued writer";

  r1_done.notify_one();
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "w1"}));
  w1_done.notify_one();
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "w1", "r2", "r3"}));  // readers together
  EXPECT_EQ(rw.readers(), 2u);
  r2_done.notify_one();
  loop.drain();
  EXPECT_EQ(log.size(), 4u);  // w2 waits for r3 as well
  r3_done.notify_one();
  loop.drain();
  EXPECT_EQ(log.back(), "w2");
  w2_done.notify_one();
  loop.drain();
  EXPECT_EQ(rw.readers(), 0u);
  EXPECT_FALSE(rw.is_write_locked());
}

Awaitable<void> acquire_and_log(AsyncSemaphore* semaphore, std::vector<int>* log, int id,
                                std::optional<AsyncSemaphore::Permit>* into) {
  into->emplace(co_await semaphore->async_acquire());
  log->push_back(id);
}

TEST(CoSemaphore, HandsPermitsOutInArrivalOrder) {
  Loop loop;
  AsyncSemaphore semaphore(2);
  std::vector<int> log;
  std::vector<std::optional<AsyncSemaphore::Permit>> permits(5);
  for (int i = 0; i < 5; ++i) loop.spawn(acquire_and_log(&semaphore, &log, i, &permits[i]));
  loop.drain();
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  permits[1].reset();
  permits[0].reset();
  loop.drain();
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
  AsyncSemaphore::Permit moved = std::move(*permits[2]);
  permits[2].reset();  // the moved-from permit gives nothing back
  loop.drain();
  EXPECT_EQ(log.size(), 4u);
  moved.release();
  loop.drain();
  EXPECT_EQ(log.back(), 4);
  for (auto& p : permits) p.reset();
  EXPECT_EQ(semaphore.available(), 2u);
}

Awaitable<void> counted(Awaitable<void> wait, Arrivals* started) {
  started->add();
  co_await std::move(wait);
}

Awaitable<void> cheap(OneShotSender<int> tx) {
  tx.send(1);
  co_return;
}

TEST(CoLoad, ThousandsOfWaitersHoldNoThreadAndCancellingReleasesTheirClaims) {
  ZORVI_SKIP_THREAD_COUNT_UNDER_TSAN();
  constexpr int kEach = 1000;
  const std::size_t threads_without = thread_count();
  Runtime runtime(Runtime::Options{.workers = 2, .max_blocking = 2});
  // The first worker starts the second: count once both are there.
  ASSERT_TRUE(every_worker_runs(runtime));
  ASSERT_EQ(thread_count(), threads_without + 2);
  AsyncMutex mutex;
  AsyncSemaphore semaphore(1);
  auto held = mutex.try_lock();
  auto permit = semaphore.try_acquire();
  std::size_t threads_before = thread_count();

  Arrivals started;
  std::vector<CancelHandle> handles;
  for (int i = 0; i < kEach; ++i) {
    handles.push_back(spawn_detached(runtime.io_context(), counted(sleep_for(5s), &started)));
    handles.push_back(spawn_detached(runtime.io_context(), counted(discard(mutex.async_lock()), &started)));
    handles.push_back(spawn_detached(runtime.io_context(), counted(discard(semaphore.async_acquire()), &started)));
  }
  ASSERT_TRUE(started.wait_for(3 * kEach));
  ASSERT_TRUE(semaphore.wait_for_waiters(kEach, 20s));
  EXPECT_EQ(semaphore.waiting(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(thread_count(), threads_before);

  // The workers are free: a cheap task still runs while all of them wait.
  auto [tx, rx] = make_oneshot<int>();
  spawn_detached(runtime.io_context(), cheap(std::move(tx)));
  EXPECT_EQ(rx.wait_for(20s), 1);

  // Cancel every other lock and permit waiter: the rest still get their turn, in order.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i % 3 == 0 || (i / 3) % 2 == 0) handles[i].cancel();
  }
  ASSERT_TRUE(every_end(handles, [](std::size_t i) { return i % 3 == 0 || (i / 3) % 2 == 0; }));
  EXPECT_EQ(semaphore.waiting(), static_cast<std::size_t>(kEach / 2));
  held.reset();
  permit.reset();
  ASSERT_TRUE(every_end(handles, [](std::size_t) { return true; }));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(thread_count(), threads_before);
  runtime.shutdown();
}

Awaitable<void> park_on(Notify* never, Arrivals* parked) {
  parked->add();
  co_await never->async_wait();
}

TEST(CoSpawn, CancelFromAnotherThreadEndsTheTaskOnItsStrand) {
  Notify never;
  Arrivals parked;
  auto handle = spawn_detached(park_on(&never, &parked));  // the global runtime
  ASSERT_TRUE(parked.wait_for(1));
  EXPECT_FALSE(handle.done());
  std::thread([handle] { handle.cancel(); }).join();
  ASSERT_TRUE(handle.wait_done());
  never.notify_one();
  EXPECT_TRUE(never.has_permit());
  handle.cancel();  // after the end: nothing happens
  EXPECT_FALSE(CancelHandle().valid());
}

}  // namespace
}  // namespace zorvi::base
