/*
 * Tests a channel that carries one value from a sender to a receiver. The receiver can poll,
 * block, wait with a limit on an injected clock, or hand over a callback. Dropping either end is
 * visible at the other: the receiver gets Closed, and the sender's send returns false.
 */
#include "base/oneshot.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOnceThenReportsClosed) {
  auto [tx, rx] = make_oneshot<std::string>();
  // Empty means the value may still come. Once it has been taken, the same call reports Closed.
  EXPECT_EQ(rx.try_take().error(), RecvError::Empty);
  EXPECT_TRUE(tx.send("hello"));
  EXPECT_EQ(rx.wait().value(), "hello");
  EXPECT_EQ(rx.try_take().error(), RecvError::Closed);
  EXPECT_EQ(rx.wait().error(), RecvError::Closed);
  EXPECT_FALSE(tx.send("again"));  // a sender is spent after one send
}

TEST(OneShot, DroppedSenderClosesABlockedReceiver) {
  auto [tx, rx] = make_oneshot<int>();
  // Starts with a value, so the error checked below can only come from the waiter. It is read
  // after the join, which orders the two threads.
  std::expected<int, RecvError> got = 0;
  std::thread waiter([&, r = std::move(rx)]() mutable { got = r.wait(); });
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(got.error(), RecvError::Closed);
}

TEST(OneShot, ValueSentFromAnotherThreadReachesTheWaiter) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  std::thread sender([t = std::move(tx)]() mutable { t.send(std::make_unique<int>(42)); });
  auto got = rx.wait();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(OneShot, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, WaitForTimesOutOnTheInjectedClock) {
  ManualClock clock;
  auto [tx, rx] = make_oneshot<int>();
  auto start = clock.steady_now();
  EXPECT_EQ(rx.wait_for(30s, clock).error(), RecvError::Timeout);
  // In its default mode the manual clock moves forward by the wait instead of sleeping. A timeout
  // leaves the channel open, and the second wait finds its value at once, so the clock stays at 30
  // seconds.
  EXPECT_EQ(clock.steady_now() - start, 30s);
  tx.send(7);
  EXPECT_EQ(rx.wait_for(30s, clock).value(), 7);
  EXPECT_EQ(clock.steady_now() - start, 30s);
}

TEST(OneShot, WaitForSeesASendWhileBlocked) {
  ManualClock clock(ManualClock::SleepMode::Block);
  auto [tx, rx] = make_oneshot<int>();
  std::expected<int, RecvError> got = std::unexpected(RecvError::Empty);
  std::thread waiter([&, r = std::move(rx)]() mutable { got = r.wait_for(1h, clock); });
  // Makes sure the waiter is really blocked on the clock before the send, otherwise the value
  // could already be there when it starts to wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  tx.send(5);
  waiter.join();
  EXPECT_EQ(got.value(), 5);
}

TEST(OneShot, CallbackRunsAtOnceOrOnSend) {
  {
    auto [tx, rx] = make_oneshot<int>();
    tx.send(1);
    int seen = 0;
    std::move(rx).on_ready([&](std::expected<int, RecvError> v) { seen = v.value(); });
    EXPECT_EQ(seen, 1);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread::id ran_on;
    int seen = 0;
    std::move(rx).on_ready([&](std::expected<int, RecvError> v) {
      seen = v.value();
      ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(tx.is_closed());  // a pending callback still counts as a receiver
    std::thread sender([&, t = std::move(tx)]() mutable { t.send(2); });
    // The id must be read before join, after which the thread object no longer has one.
    auto sender_id = sender.get_id();
    sender.join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(ran_on, sender_id);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<RecvError> error;
    std::move(rx).on_ready([&](std::expected<int, RecvError> v) { error = v.error(); });
    { auto gone = std::move(tx); }
    EXPECT_EQ(error, RecvError::Closed);
  }
}

TEST(OneShot, MoveAssigningASenderDropsTheOldOne) {
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  // The assignment drops the first channel's sender, which closes rx1, and tx1 now feeds rx2.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.try_take().error(), RecvError::Closed);
  EXPECT_TRUE(tx1.send(3));
  EXPECT_EQ(rx2.try_take().value(), 3);
}

}  // namespace
}  // namespace zorvi::base
