/*
 * Exercises a channel that keeps just its latest value, with each receiver tracking which value it
 * has seen. Sends overwrite one another, so a slow receiver skips values but still gets the
 * newest. Waits end on a newer value, on a time-out or when the sender is gone. A manual clock
 * stands in for real time in the timed waits.
 */
#include "base/watch.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiversSeeOnlyNewerValues) {
  auto [tx, rx] = make_watch<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_EQ(rx.has_changed().value(), false);
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(rx.has_changed().value(), true);
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_EQ(rx.has_changed().value(), true);  // borrow() does not mark seen
  EXPECT_TRUE(rx.wait_changed().has_value());  // returns at once, marks seen
  EXPECT_EQ(rx.has_changed().value(), false);
  tx.send(4);
  EXPECT_EQ(rx.borrow_and_update(), 4);
  EXPECT_EQ(rx.has_changed().value(), false);
}

TEST(Watch, NewSubscribersStartWithTheCurrentValueSeen) {
  WatchSender<std::string> tx("a");
  tx.send("b");
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_EQ(rx.has_changed().value(), false);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    // A copied receiver counts on its own until its scope ends.
    auto copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, TimedWaitUsesTheInjectedClock) {
  ManualClock clock;
  auto [tx, rx] = make_watch<int>(0);
  auto start = clock.steady_now();
  // Nothing here advances the clock: the wait itself moves it by the full 2s, so the test need not
  // sleep.
  EXPECT_EQ(rx.wait_changed_for(2s, clock).error(), RecvError::Timeout);
  EXPECT_EQ(clock.steady_now() - start, 2s);
}

TEST(Watch, SenderGoneClosesAfterTheLastUnseenValue) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(9);
  { auto gone = std::move(tx); }
  // The unseen 9 comes before the close. This wait marks it seen, so only the next one reports
  // Closed.
  EXPECT_TRUE(rx.wait_changed().has_value());
  EXPECT_EQ(rx.borrow(), 9);
  EXPECT_EQ(rx.wait_changed().error(), RecvError::Closed);
  EXPECT_EQ(rx.has_changed().error(), RecvError::Closed);
}

TEST(Watch, BlockedReceiverWakesOnSendAndOnClose) {
  ManualClock clock(ManualClock::SleepMode::Block);
  auto [tx, rx] = make_watch<int>(0);
  // Both start as Empty, which neither check below accepts, so a result left unset fails the test.
  std::expected<void, RecvError> first = std::unexpected(RecvError::Empty), second = first;
  std::thread waiter([&, r = rx]() mutable {
    first = r.wait_changed_for(1h, clock);
    second = r.wait_changed_for(1h, clock);
  });
  // Holds the send back until the thread is waiting on the clock, so that the send has a blocked
  // receiver to wake.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  tx.send(1);
  ASSERT_TRUE(clock.wait_for_waiters(1));  // back for the second wait
  { auto gone = std::move(tx); }
  // The thread writes both results without a lock, so they may be read only after the join.
  waiter.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(second.error(), RecvError::Closed);
}

TEST(Watch, ConcurrentSendersLoseNoUpdateAndReceiversSeeThemInOrder) {
  constexpr int kThreads = 4, kEach = 1000, kTotal = kThreads * kEach;
  auto [tx, rx] = make_watch<int>(0);
  std::vector<int> observed;
  std::thread reader([&, r = rx]() mutable {
    int v = r.borrow_and_update();
    observed.push_back(v);
    // The reader may skip values, but it ends only at 4 * 1000 = 4000. A lost increment would
    // leave it waiting.
    while (v < kTotal) {
      ASSERT_TRUE(r.wait_changed().has_value());
      v = r.borrow_and_update();
      observed.push_back(v);
    }
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kThreads; ++i) {
    senders.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) tx.send_modify([](int& v) { ++v; });
    });
  }
  for (auto& t : senders) t.join();
  reader.join();
  EXPECT_EQ(tx.borrow(), kTotal);
  EXPECT_EQ(observed.back(), kTotal);
  EXPECT_TRUE(std::is_sorted(observed.begin(), observed.end()));
}

TEST(Watch, CallbackFiresOnceOnChangeOrClose) {
  auto [tx, rx] = make_watch<int>(0);
  int changes = 0;
  rx.on_changed([&](std::expected<void, RecvError> r) {
    EXPECT_TRUE(r.has_value());
    ++changes;
  });
  EXPECT_EQ(changes, 0);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(changes, 1);

  std::optional<RecvError> closed;
  // Marks 2 as seen, so the second callback has nothing pending and the close is the next event it
  // can report.
  rx.borrow_and_update();
  rx.on_changed([&](std::expected<void, RecvError> r) { closed = r.error(); });
  { auto gone = std::move(tx); }
  EXPECT_EQ(closed, RecvError::Closed);
}

}  // namespace
}  // namespace zorvi::base
