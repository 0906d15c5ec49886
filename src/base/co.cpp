#include "base/co.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/co_wait.h"

namespace zorvi::base {
namespace asio = boost::asio;

Awaitable<void> sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  co_await sleep_until(SystemClock::instance().deadline_after(duration));
}

namespace {

// A manual clock's alarm as a wait: the alarm, a cancel and a context shutdown race to claim it.
// The alarm's id lives apart from the waiting frame: the alarm may fire, and the frame end, while
// the id is still being stored.
class ClockAlarm final : public detail::WaitOwner {
 public:
  explicit ClockAlarm(Clock& clock) : clock_(clock), slot_(std::make_shared<Slot>()) {}

  void forget(detail::AsyncWait&) noexcept override {
    std::lock_guard lk(slot_->mu);
    if (slot_->id) clock_.cancel_alarm(*slot_->id);
  }

  Awaitable<void> wait(SteadyTime deadline) {
    // The grant carries nothing: a due alarm has nothing to pass on.
    std::shared_ptr<void> no_state;
    auto enqueue = [&clock = clock_, slot = slot_, deadline](std::shared_ptr<detail::AsyncWaitFor<std::monostate>> w) {
      // This lambda lives in the waiting frame, which a due alarm may end before set_alarm
      // returns: only locals are touched after it.
      auto kept = slot;
      auto& alarms = clock;
      // The lock keeps forget() from reading the id while the alarm is being set.
      std::lock_guard lk(kept->mu);
      auto id = alarms.set_alarm(deadline, [w] {
        if (w->try_claim()) w->fulfil({});
      });
      kept->id = id;
    };
    // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
    auto due = detail::async_wait_for<std::monostate>(*this, std::move(no_state), std::move(enqueue));
    co_await std::move(due);
  }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<Clock::AlarmId> id;
  };
  Clock& clock_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace

Awaitable<void> sleep_for(std::chrono::nanoseconds duration, Clock& clock) {
  if (clock.follows_real_time()) {
    co_await sleep_for(duration);
    co_return;
  }
  SteadyTime deadline = clock.deadline_after(duration);
  ClockAlarm alarm(clock);
  co_await alarm.wait(deadline);
}

Awaitable<void> sleep_until(SteadyTime deadline, Clock& clock) {
  if (clock.follows_real_time()) {
    // The clock's steady time is the real one; the timer measures what is left of it.
    auto left = deadline - clock.steady_now();
    if (left > std::chrono::nanoseconds::zero()) co_await sleep_for(left);
    co_return;
  }
  ClockAlarm alarm(clock);
  co_await alarm.wait(deadline);
}

namespace detail {

void post_blocking_call(Runtime& runtime, Task call) { runtime.post_blocking(std::move(call)); }

struct SpawnState {
  explicit SpawnState(asio::io_context& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> done{false};
  bool cancelled = false;  // on the strand
  std::mutex done_mu;      // for wait_done
  std::condition_variable finished;
};

}  // namespace detail

void CancelHandle::cancel(asio::cancellation_type type) const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_, type] {
    if (state->done.load()) return;
    state->cancelled = true;
    state->signal.emit(type);
  });
}

bool CancelHandle::done() const { return state_ && state_->done.load(); }

bool CancelHandle::wait_done(std::chrono::milliseconds real_timeout) const {
  if (!state_) return false;
  std::unique_lock lk(state_->done_mu);
  return state_->finished.wait_for(lk, real_timeout, [&] { return state_->done.load(); });
}

namespace {

// A coroutine lets only terminal cancellation through by default; a task may be cancelled in
// any way its handle asks.
Awaitable<void> accepting_any_cancellation(Awaitable<void> task) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await std::move(task);
}

}  // namespace

CancelHandle spawn_detached(asio::io_context& io, Awaitable<void> task) {
  auto state = std::make_shared<detail::SpawnState>(io);
  asio::co_spawn(state->strand, accepting_any_cancellation(std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   {
                     std::lock_guard lk(state->done_mu);
                     state->done.store(true);
                   }
                   state->finished.notify_all();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     if (state->cancelled && e.code() == asio::error::operation_aborted) return;
                     detail::log_task_exception(error);
                   } catch (...) {
                     detail::log_task_exception(error);
                   }
                 }));
  return CancelHandle(std::move(state));
}

CancelHandle spawn_detached(Awaitable<void> task) {
  return spawn_detached(Runtime::global().io_context(), std::move(task));
}

}  // namespace zorvi::base
