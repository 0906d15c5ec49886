/*
 * Checks that the mutex belongs to its guard and not to a thread: whoever holds the guard may move
 * it, release it elsewhere or let it expire. Further cases cover the waiting queue, from callbacks
 * served in turn to timed waits driven by a manual clock, so that no test sleeps for the long
 * spans it names.
 */
#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, ExcludesAndReleasesWithTheGuard) {
  AsyncMutex m;
  {
    auto g = m.lock();
    EXPECT_TRUE(g.owns_lock());
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  g->unlock();
  EXPECT_FALSE(g->owns_lock());
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMayBeReleasedOnAnotherThread) {
  AsyncMutex m;
  auto g = m.lock();
  std::thread other([guard = std::move(g)]() mutable { guard.unlock(); });
  other.join();
  EXPECT_FALSE(m.is_locked());
  auto again = m.lock();  // would hang if the release had not counted
  EXPECT_TRUE(again.owns_lock());
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrderWithoutBarging) {
  AsyncMutex m;
  std::vector<int> order;
  std::optional<AsyncMutex::Guard> held_by_first;
  auto g = m.lock();
  m.lock_async([&](AsyncMutex::Guard guard) {
    order.push_back(1);
    held_by_first = std::move(guard);
  });
  m.lock_async([&](AsyncMutex::Guard) { order.push_back(2); });
  EXPECT_TRUE(order.empty());

  // Unlocking runs the first callback before it returns, and that callback keeps its guard. The
  // second must therefore wait until the reset below; its own guard dies with the callback, which
  // leaves the mutex free.
  g.unlock();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(m.try_lock().has_value());  // handed over, not free for a newcomer
  held_by_first.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TimedLockGivesUpAndLeavesTheQueue) {
  ManualClock clock;
  AsyncMutex m;
  auto g = m.lock();
  EXPECT_FALSE(m.try_lock_for(5s, clock).has_value());
  g.unlock();
  EXPECT_FALSE(m.is_locked());  // the timed-out waiter got nothing handed to it
}

TEST(AsyncMutex, BlockedWaiterReceivesTheLockOnRelease) {
  ManualClock clock(ManualClock::SleepMode::Block);
  AsyncMutex m;
  auto g = m.lock();
  bool got = false;
  std::thread waiter([&] {
    auto mine = m.try_lock_for(1h, clock);
    got = mine.has_value();
  });
  // The release must come after the waiter has begun its timed wait; otherwise it could find the
  // mutex free and the hand-over would go untested.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  g.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, MutualExclusionUnderContention) {
  AsyncMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        auto g = m.lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The counter is a plain long, so 8 threads times 500 rounds reach 4000 reliably only if the
  // lock excludes.
  EXPECT_EQ(counter, 4000);
}

TEST(AsyncMutex, MovedGuardReleasesOnce) {
  AsyncMutex m;
  auto a = m.lock();
  AsyncMutex::Guard b = std::move(a);
  EXPECT_FALSE(a.owns_lock());
  EXPECT_TRUE(b.owns_lock());
  AsyncMutex::Guard c;
  c = std::move(b);
  EXPECT_TRUE(m.is_locked());
  // Assigning an empty guard releases the lock that c held.
  c = AsyncMutex::Guard();
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace zorvi::base
