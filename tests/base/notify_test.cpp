#include "base/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  ManualClock clock;
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(n.has_permit());
  EXPECT_TRUE(n.wait_for(1s, clock));
  EXPECT_FALSE(n.wait_for(1s, clock));
  n.notify_one();
  n.wait();  // takes the permit without blocking
  EXPECT_FALSE(n.has_permit());
}

TEST(Notify, NotifyWaitersStoresNothing) {
  ManualClock clock;
  Notify n;
  n.notify_waiters();
  EXPECT_FALSE(n.has_permit());
  EXPECT_FALSE(n.wait_for(1s, clock));
}

TEST(Notify, ATimedOutWaiterDoesNotSwallowTheNextNotify) {
  ManualClock clock;
  Notify n;
  EXPECT_FALSE(n.wait_for(1s, clock));
  n.notify_one();
  EXPECT_TRUE(n.has_permit());
}

TEST(Notify, NotifyOneWakesTheOldestWaiterOnly) {
  ManualClock clock(ManualClock::SleepMode::Block);
  Notify n;
  std::optional<bool> first, second;
  std::thread a([&] { first = n.wait_for(1h, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  std::thread b([&] { second = n.wait_for(1h, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(2));

  n.notify_one();
  a.join();
  EXPECT_EQ(first, true);
  EXPECT_FALSE(n.has_permit());  // it went to a waiter

  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1h);
  b.join();
  EXPECT_EQ(second, false);
}

TEST(Notify, NotifyWaitersWakesEveryone) {
  ManualClock clock(ManualClock::SleepMode::Block);
  Notify n;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (n.wait_for(1h, clock)) ++woken;
    });
  }
  ASSERT_TRUE(clock.wait_for_waiters(kWaiters));
  int callbacks = 0;
  n.on_notify([&] { ++callbacks; });
  n.notify_waiters();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(n.has_permit());
}

TEST(Notify, CallbacksQueueLikeWaiters) {
  Notify n;
  std::vector<int> order;
  n.on_notify([&] { order.push_back(1); });
  n.on_notify([&] { order.push_back(2); });
  n.notify_one();
  EXPECT_EQ(order, std::vector<int>{1});
  n.notify_one();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  n.notify_one();  // nobody queued: becomes the permit
  n.on_notify([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(n.has_permit());
}

TEST(Notify, ConcurrentNotifiersLeaveOnePermit) {
  Notify n;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) n.notify_one();
    });
  }
  for (auto& t : threads) t.join();
  ManualClock clock;
  EXPECT_TRUE(n.wait_for(1s, clock));
  EXPECT_FALSE(n.wait_for(1s, clock));
}

TEST(Notify, EveryNotifyOneReachesSomeWaiterOrThePermit) {
  // Each notify_one wakes a waiter or leaves the permit; with as many notifies as waits
  // (and the permit absorbing at most one early notify per wait), nobody is left behind.
  Notify n;
  constexpr int kRounds = 2000;
  std::atomic<int> received{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      n.wait();
      ++received;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Wait until the consumer caught up before the next notify, so no two notifies merge
    // into one permit.
    while (received.load() < i) std::this_thread::yield();
    n.notify_one();
  }
  consumer.join();
  EXPECT_EQ(received.load(), kRounds);
}

}  // namespace
}  // namespace zorvi::base
