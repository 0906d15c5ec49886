// The awaitable forms of the primitives: waits, cancellation, hand-over races, fairness and
// frames destroyed with their io_context.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/async_rwlock.h"
#include "base/co.h"
#include "base/notify.h"
#include "base/oneshot.h"
#include "base/semaphore.h"
#include "base/watch.h"
#include "co_test_util.h"


namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
using testing::discard;
using testing::Loop;
using testing::Outcome;
using testing::take;

// Everything a case may wait on, each in a state where the wait has to suspend.
struct Primitives {
  // Takes every lock and the only permit up front, so that a later async wait on them finds
  // nothing free and has to queue.
  Primitives() {
    mutex_held = mutex.try_lock();
    permit_held = semaphore.try_acquire();
    read_held = rw_read.try_lock_shared();
    write_held = rw_write.try_lock();
  }
  AsyncMutex mutex;
  AsyncSemaphore semaphore{1};
  AsyncRwLock rw_read;   // held by a reader
  AsyncRwLock rw_write;  // held by a writer
  Notify notify;
  // The two ends are unconnected until a test moves a make_oneshot pair into them.
  OneShotSender<int> sender;
  OneShotReceiver<int> receiver;
  WatchSender<int> watch{1};
  // Needs `watch` to be constructed first, so the order of these two members matters.
  WatchReceiver<int> watcher = watch.subscribe();
  ManualClock clock{ManualClock::SleepMode::Block};
  // The guards are declared after the primitives and so are destroyed before them; a guard must
  // not outlive what it locks.
  std::optional<AsyncMutex::Guard> mutex_held;
  std::optional<AsyncSemaphore::Permit> permit_held;
  std::optional<AsyncRwLock::ReadGuard> read_held;
  std::optional<AsyncRwLock::WriteGuard> write_held;

  // May be called repeatedly: resetting an empty optional does nothing. The checks below rely on
  // that, as the test calls it again after them.
  void release_all() {
    mutex_held.reset();
    permit_held.reset();
    read_held.reset();
    write_held.reset();
  }
};

struct WaitCase {
  // Goes only into the failure trace, so blanks are fine here.
  const char* name;
  std::function<Awaitable<void>(Primitives&)> wait;
  // After the cancelled wait: the primitive is whole, nothing queued, nothing granted.
  std::function<void(Primitives&)> check;
};

// The lambdas capture nothing and reach the primitives through their argument, so the same case
// can run against a fresh Primitives each time. The last case sleeps on the real clock and touches
// none of them, hence its empty check.
std::vector<WaitCase> wait_cases() {
  return {
      {"mutex", [](Primitives& p) { return discard(p.mutex.async_lock()); },
       [](Primitives& p) {
         // The mutex is judged by releasing it: if the cancelled waiter were still queued, the
         // lock could be handed to it and stay taken.
         p.release_all();
         EXPECT_FALSE(p.mutex.is_locked());
       }},
      {"semaphore", [](Primitives& p) { return discard(p.semaphore.async_acquire()); },
       [](Primitives& p) {
         EXPECT_EQ(p.semaphore.waiting(), 0u);
         p.release_all();
         EXPECT_EQ(p.semaphore.available(), 1u);
       }},
      {"writer behind a reader", [](Primitives& p) { return discard(p.rw_read.async_lock()); },
       [](Primitives& p) {
         EXPECT_EQ(p.rw_read.waiting(), 0u);
         // The guard from this attempt is a temporary that goes at the end of the statement, so
         // after release_all no reader remains and try_lock can succeed.
         EXPECT_TRUE(p.rw_read.try_lock_shared().has_value());  // no writer queued ahead
         p.release_all();
         EXPECT_TRUE(p.rw_read.try_lock().has_value());
       }},
      {"reader behind a writer", [](Primitives& p) { return discard(p.rw_write.async_lock_shared()); },
       [](Primitives& p) {
         EXPECT_EQ(p.rw_write.waiting(), 0u);
         p.release_all();
         EXPECT_FALSE(p.rw_write.is_write_locked());
         EXPECT_EQ(p.rw_write.readers(), 0u);
       }},
      {"notify", [](Primitives& p) { return p.notify.async_wait(); },
       [](Primitives& p) {
         // With a waiter still queued this notification would go to it; with none it is stored as
         // a permit.
         p.notify.notify_one();
         EXPECT_TRUE(p.notify.has_permit());  // nobody left in the queue to take it
       }},
      {"oneshot", [](Primitives& p) { return discard(p.receiver.async_receive()); },
       [](Primitives& p) {
         // The cancelled receive must leave the channel open, so a send still succeeds afterwards.
         EXPECT_TRUE(p.sender.send(7));
         EXPECT_EQ(p.receiver.try_take(), 7);  // the value stays for a later receive
       }},
      {"watch", [](Primitives& p) { return discard(p.watcher.async_changed()); },
       [](Primitives& p) {
         p.watch.send(2);
         EXPECT_EQ(p.watcher.has_changed(), true);  // nothing was marked seen
       }},
      {"manual clock", [](Primitives& p) { return sleep_for(1s, p.clock); },
       [](Primitives& p) { EXPECT_EQ(p.clock.waiters(), 0u); }},
      {"timer", [](Primitives&) { return sleep_for(1h); }, [](Primitives&) {}},
  };
}

// Runs each wait case once per cancellation type: start it, see it suspend, cancel it, then let
// the case inspect its primitive.
TEST(CoWait, CancelledWaitsEndAbortedAndLeaveThePrimitiveWhole) {
  // An Asio coroutine lets only terminal cancellation through by default, so the partial runs show
  // that the weaker request reaches the wait too.
  for (auto type : {boost::asio::cancellation_type::terminal, boost::asio::cancellation_type::partial}) {
    for (const auto& c : wait_cases()) {
      SCOPED_TRACE(std::string(c.name) + (type == boost::asio::cancellation_type::terminal ? " terminal" : " partial"));
      // Declared before the Loop so that it outlives it: frames destroyed with the io_context may
      // still give back guards or leave queues in here.
      Primitives p;
      {
        auto [tx, rx] = make_oneshot<int>();
        // The sender has to stay alive in `p`; if it went, the receive would end with Closed
        // instead of waiting for the cancel.
        p.sender = std::move(tx);
        p.receiver = std::move(rx);
      }
      // track() writes through a pointer to this, so it too must outlive the loop.
      Outcome out;
      {
        Loop loop;
        auto handle = loop.spawn(c.wait(p), &out);
        // Runs the coroutine up to its suspension. Without this the cancel would not meet a queued
        // wait, and the case would prove nothing.
        loop.drain();
        EXPECT_FALSE(out.finished) << "the wait must suspend";
        handle.cancel(type);
        loop.drain();
        EXPECT_TRUE(out.finished);
        EXPECT_TRUE(out.aborted) << out.error;
        EXPECT_TRUE(handle.done());
        // Checked while the loop still exists, so a clean primitive is the work of the
        // cancellation and not of the io_context's destruction.
        c.check(p);
      }
      // Covers the cases whose check leaves the holders alone.
      p.release_all();
    }
  }
}

// Six waits are queued while none can be served, then each condition is met once. The results are
// kept through take(), so the grants can be inspected after their coroutines have ended.
TEST(CoWait, WaitsEndWhenTheirConditionIsMet) {
  Loop loop;
  AsyncMutex mutex;
  AsyncSemaphore semaphore(1);
  Notify notify;
  auto [tx, rx] = make_oneshot<std::string>();
  auto [watch, watcher] = make_watch(1);
  ManualClock clock(ManualClock::SleepMode::Block);

  auto held = mutex.try_lock();
  auto permit = semaphore.try_acquire();
  std::optional<AsyncMutex::Guard> got_lock;
  std::optional<AsyncSemaphore::Permit> got_permit;
  std::optional<std::expected<std::string, RecvError>> got_value;
  std::optional<std::expected<void, RecvError>> got_change;
  Outcome lock_out, permit_out, notify_out, value_out, change_out, sleep_out;
  loop.spawn(take(mutex.async_lock(), &got_lock), &lock_out);
  loop.spawn(take(semaphore.async_acquire(), &got_permit), &permit_out);
  loop.spawn(notify.async_wait(), &notify_out);
  loop.spawn(take(rx.async_receive(), &got_value), &value_out);
  loop.spawn(take(watcher.async_changed(), &got_change), &change_out);
  loop.spawn(sleep_for(10s, clock), &sleep_out);
  loop.drain();
  // Nothing has been released, sent or advanced yet, so a wait that is already over was wrongly
  // served.
  for (auto* o : {&lock_out, &permit_out, &notify_out, &value_out, &change_out, &sleep_out}) EXPECT_FALSE(o->finished);

  held.reset();
  permit.reset();
  notify.notify_one();
  tx.send("hello");
  watch.send(2);
  // The sleep is due at 10s: 9s leaves it waiting although the other five end in this round, and
  // the next 1s lands exactly on the deadline, which counts as reached.
  clock.advance(9s);
  loop.drain();
  EXPECT_FALSE(sleep_out.finished);
  clock.advance(1s);
  loop.drain();
  for (auto* o : {&lock_out, &permit_out, &notify_out, &value_out, &change_out, &sleep_out}) {
    EXPECT_TRUE(o->finished);
    EXPECT_FALSE(o->aborted);
    EXPECT_EQ(o->error, "");
  }
  EXPECT_TRUE(got_lock && got_lock->owns_lock());
  EXPECT_TRUE(got_permit && got_permit->valid());
  EXPECT_EQ(got_value, (std::expected<std::string, RecvError>("hello")));
  EXPECT_TRUE(got_change && got_change->has_value());
  EXPECT_EQ(watcher.has_changed(), false);  // marked seen
  // The permit went straight to the waiter and now lives in `got_permit`, so none is available
  // until that is reset.
  EXPECT_EQ(semaphore.available(), 0u);
  got_permit.reset();
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(CoWait, ChannelsReportClosedWhenTheSenderGoes) {
  Loop loop;
  // Optionals let the test destroy each sender at a chosen moment, while its receiver is already
  // waiting.
  std::optional<OneShotSender<int>> tx;
  std::optional<WatchSender<int>> watch;
  auto [s, rx] = make_oneshot<int>();
  // `s` lives on to the end of the test, but moved from: only the sender in `tx` keeps the channel
  // open.
  tx.emplace(std::move(s));
  watch.emplace(1);
  auto watcher = watch->subscribe();
  std::optional<std::expected<int, RecvError>> value;
  std::optional<std::expected<void, RecvError>> change;
  loop.spawn(take(rx.async_receive(), &value));
  loop.spawn(take(watcher.async_changed(), &change));
  loop.drain();
  tx.reset();
  watch.reset();
  loop.drain();
  // A vanished sender arrives as an ordinary result inside the expected, unlike a cancelled wait,
  // which ends with an operation_aborted exception.
  EXPECT_EQ(value, (std::expected<int, RecvError>(std::unexpected(RecvError::Closed))));
  EXPECT_EQ(change, (std::expected<void, RecvError>(std::unexpected(RecvError::Closed))));
}

TEST(CoWait, NotifyTakesAStoredPermitAndNotifyWaitersWakesEveryone) {
  Loop loop;
  Notify notify;
  // Nobody waits yet, so the notification is stored; the wait spawned next uses it up and finishes
  // in a single drain.
  notify.notify_one();
  Outcome first;
  loop.spawn(notify.async_wait(), &first);
  loop.drain();
  EXPECT_TRUE(first.finished);
  EXPECT_FALSE(notify.has_permit());

  Outcome a, b;
  loop.spawn(notify.async_wait(), &a);
  loop.spawn(notify.async_wait(), &b);
  loop.drain();
  // Both waiters are queued by now, and one call must release the two of them.
  notify.notify_waiters();
  loop.drain();
  EXPECT_TRUE(a.finished && b.finished);
  EXPECT_FALSE(notify.has_permit());  // notify_waiters stores nothing
}

// A grant and a cancellation meet: the grant is claimed first but the cancel is emitted before
// the waiter resumes. The waiter must end aborted and the grant reach the next waiter.
struct HandOverCase {
  const char* name;
  std::function<CancelHandle(Primitives&, Loop&, Outcome*, Outcome*)> queue_two;  // A, then B; A's handle
  std::function<void(Primitives&)> hand_over;
  // Has to empty the optional that holds B's grant, because that optional outlives the case's
  // Primitives and the guard would otherwise remain after its primitive is gone.
  std::function<void(Primitives&)> check_b_holds_and_release;
};

TEST(CoWait, AGrantMeetingACancellationGoesToTheNextWaiter) {
  // The case lambdas capture these by reference. B's grant is parked here so that it survives the
  // end of B's coroutine.
  std::optional<AsyncMutex::Guard> mutex_b;
  std::optional<AsyncSemaphore::Permit> permit_b;
  std::optional<AsyncRwLock::WriteGuard> write_b;
  std::optional<AsyncRwLock::ReadGuard> read_b;
  std::vector<HandOverCase> cases = {
      {"mutex",
       [&](Primitives& p, Loop& loop, Outcome* a, Outcome* b) {
         // Spawn order is queue order: A comes first and is the one the hand-over picks. A's grant
         // is discarded while B's is kept.
         auto h = loop.spawn(discard(p.mutex.async_lock()), a);
         loop.spawn(take(p.mutex.async_lock(), &mutex_b), b);
         return h;
       },
       [](Primitives& p) { p.mutex_held.reset(); },
       [&](Primitives& p) {
         EXPECT_TRUE(mutex_b && mutex_b->owns_lock());
         mutex_b.reset();
         EXPECT_FALSE(p.mutex.is_locked());
       }},
      {"semaphore",
       [&](Primitives& p, Loop& loop, Outcome* a, Outcome* b) {
         auto h = loop.spawn(discard(p.semaphore.async_acquire()), a);
         loop.spawn(take(p.semaphore.async_acquire(), &permit_b), b);
         return h;
       },
       [](Primitives& p) { p.permit_held.reset(); },
       [&](Primitives& p) {
         EXPECT_TRUE(permit_b && permit_b->valid());
         // Still zero while B holds its permit: the grant was passed on, not also returned to the
         // semaphore.
         EXPECT_EQ(p.semaphore.available(), 0u);
         permit_b.reset();
         EXPECT_EQ(p.semaphore.available(), 1u);
       }},
      {"rwlock writer",
       [&](Primitives& p, Loop& loop, Outcome* a, Outcome* b) {
         // Both writers queue behind the reader, so B can get in only if A's claim on the write
         // lock is passed on.
         auto h = loop.spawn(discard(p.rw_read.async_lock()), a);
         loop.spawn(take(p.rw_read.async_lock(), &write_b), b);
         return h;
       },
       [](Primitives& p) { p.read_held.reset(); },
       [&](Primitives& p) {
         EXPECT_TRUE(write_b && write_b->owns_lock());
         write_b.reset();
         EXPECT_FALSE(p.rw_read.is_write_locked());
       }},
      {"rwlock reader",
       [&](Primitives& p, Loop& loop, Outcome* a, Outcome* b) {
         // Readers next to each other in the queue are let in together, so B would be served even
         // if A's share leaked. The reader count below is what tells: 1 with A's share returned, 2
         // without.
         auto h = loop.spawn(discard(p.rw_write.async_lock_shared()), a);
         loop.spawn(take(p.rw_write.async_lock_shared(), &read_b), b);
         return h;
       },
       [](Primitives& p) { p.write_held.reset(); },
       [&](Primitives& p) {
         EXPECT_TRUE(read_b && read_b->owns_lock());
         EXPECT_EQ(p.rw_write.readers(), 1u);  // the cancelled reader's share was given back
         read_b.reset();
         EXPECT_EQ(p.rw_write.readers(), 0u);
       }},
      {"notify_one",
       [&](Primitives& p, Loop& loop, Outcome* a, Outcome* b) {
         // A single notification serves one waiter. If it were lost with A, B would never finish;
         // if it were stored instead of passed on, a permit would be left over.
         auto h = loop.spawn(p.notify.async_wait(), a);
         loop.spawn(p.notify.async_wait(), b);
         return h;
       },
       [](Primitives& p) { p.notify.notify_one(); },
       [&](Primitives& p) { EXPECT_FALSE(p.notify.has_permit()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Primitives p;
    Outcome a, b;
    {
      Loop loop;
      CancelHandle cancel_a = c.queue_two(p, loop, &a, &b);
      loop.drain();
      // Both must be suspended here, or there is no queue for the grant and the cancel to meet in.
      ASSERT_FALSE(a.finished || b.finished);
      // Both steps are queued before the loop runs again: the cancel reaches A's strand first,
      // the hand-over has claimed A by then.
      cancel_a.cancel();
      c.hand_over(p);
      // One drain has to settle everything: A resumes, finds itself cancelled and gives up the
      // grant, and B resumes with it.
      loop.drain();
      EXPECT_TRUE(a.aborted) << a.error;
      EXPECT_TRUE(b.finished);
      EXPECT_FALSE(b.aborted);
      c.check_b_holds_and_release(p);
    }
    // Frees the holders this case did not use.
    p.release_all();
  }
}

}  // namespace
}  // namespace zorvi::base
