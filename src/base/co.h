#pragma once
// Coroutines on the runtime's io_context: sleeps, blocking calls off the workers, time limits
// and detached tasks that can be cancelled.
//
// Every wait here and on the primitives (base/oneshot.h, base/notify.h, base/watch.h,
// base/async_mutex.h, base/async_rwlock.h, base/semaphore.h) suspends without holding a thread
// and ends with boost::system::system_error(operation_aborted) when the coroutine's
// cancellation slot fires; a lock or permit handed over at that moment is passed on. asio
// wants cancellation emitted on the coroutine's own executor, so a coroutine that waits runs
// on a strand (or a one-thread context): spawn_detached gives every task a strand of its own.
//
// GCC 12: a lambda or aggregate built inside a co_await expression and passed by value
// (`co_await run_blocking([s = std::string()] {...})`) is destroyed twice. Types with a
// user-declared constructor and lambdas capturing only references or pointers are not hurt.
// Build the operation in a variable first: `auto op = run_blocking([s] {...}); co_await
// std::move(op);`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async.h"
#include "base/awaitable.h"
#include "base/co_wait.h"
#include "base/time.h"

namespace zorvi::base {

// A real steady timer on the current coroutine's executor.
Awaitable<void> sleep_for(std::chrono::nanoseconds duration);
Awaitable<void> sleep_until(SteadyTime deadline);

// Sleeps by `clock`: a real timer for SystemClock (or any clock that follows real time); for a
// ManualClock it ends when the test moves the clock past the deadline (at once in Advance mode).
Awaitable<void> sleep_for(std::chrono::nanoseconds duration, Clock& clock);

// Sleeps until `clock` reaches `deadline`, a time point read from that clock: unlike sleep_for
// it cannot drift when the clock moves between reading it and setting the alarm.
Awaitable<void> sleep_until(SteadyTime deadline, Clock& clock);

namespace detail {
template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

void post_blocking_call(Runtime& runtime, Task call);

// The suspended caller of a blocking call. It is resumed exactly once: with the call's outcome,
// or with operation_aborted when the pool drops the call unrun (the runtime is shutting down).
template <class Handler, class Box>
class BlockingCompletion {
 public:
  explicit BlockingCompletion(Handler handler) : executor_(tracked_executor(handler)), handler_(std::move(handler)) {}
  BlockingCompletion(const BlockingCompletion&) = delete;
  BlockingCompletion& operator=(const BlockingCompletion&) = delete;
  ~BlockingCompletion() {
    if (handler_) {
      complete(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
               std::nullopt);
    }
  }

  void complete(std::exception_ptr error, std::optional<Box> value) {
    boost::asio::post(executor_, [handler = std::move(*handler_), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
    handler_.reset();
  }

 private:
  decltype(tracked_executor(std::declval<const Handler&>())) executor_;
  std::optional<Handler> handler_;
};
}  // namespace detail

// Runs `fn` on `runtime`'s blocking pool and resumes the coroutine on its own executor with
// fn's result; an exception from fn is rethrown in the coroutine. A call that has started is not
// interrupted by cancellation: the coroutine resumes when it returns. A call the pool drops
// unrun (shutdown) ends with operation_aborted. Mind the GCC 12 note above for lambdas that
// capture by value.
template <class F>
auto run_blocking(Runtime& runtime, F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = detail::BlockingResult<R>;
  std::optional<Box> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                   void(std::exception_ptr, std::optional<Box>)>(
      [&runtime](auto handler, F call) {
        using Completion = detail::BlockingCompletion<decltype(handler), Box>;
        auto completion = std::make_unique<Completion>(std::move(handler));
        detail::post_blocking_call(runtime, [completion = std::move(completion),
                                             call = std::optional<F>(std::move(call))]() mutable {
          std::exception_ptr error;
          std::optional<Box> value;
          try {
            if constexpr (std::is_void_v<R>) {
              (*call)();
              value.emplace();
            } else {
              value.emplace((*call)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // What the call holds is released before its caller hears the answer, not after.
          call.reset();
          completion->complete(error, std::move(value));
        });
      },
      boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on the global runtime.
template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  return run_blocking(Runtime::global(), std::move(fn));
}

// What with_timeout gives when the time ran out first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs `op` against a timer of `duration`, both on the caller's executor. When the timer wins,
// `op` is cancelled (and awaited until it has wound up) and the result is TimedOut; otherwise
// it is op's value, and an exception from op is rethrown. Cancelling the caller cancels both and
// rethrows operation_aborted. T must be default-constructible (as for co_spawn).
template <class T>
Awaitable<std::expected<T, TimedOut>> with_timeout(Awaitable<T> op, std::chrono::nanoseconds duration) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Not awaitable_operators' ||: when one side fails it keeps waiting for the other, so an op
  // that throws would be reported as a timeout, and only after the full time.
  // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                      asio::co_spawn(executor, sleep_for(duration), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto outcome = co_await std::move(race);
  // The timer's error is set when the caller's own cancellation reached it first.
  if constexpr (std::is_void_v<T>) {
    auto& [order, op_error, timer_error] = outcome;
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::expected<T, TimedOut>{};
    }
    if (timer_error) std::rethrow_exception(timer_error);
    co_return std::unexpected(TimedOut{});
  } else {
    auto& [order, op_error, value, timer_error] = outcome;
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::expected<T, TimedOut>(std::move(value));
    }
    if (timer_error) std::rethrow_exception(timer_error);
    co_return std::unexpected(TimedOut{});
  }
}

namespace detail {
struct SpawnState;
}

// Cancels a task started by spawn_detached. Copies share the task; dropping them does not cancel.
// A handle holds the task's strand, so it must not outlive the task's io_context.
class CancelHandle {
 public:
  CancelHandle() = default;

  // Emits a cancellation of `type` on the task's strand; the task's current wait ends with
  // operation_aborted. Any thread; no effect once the task has finished.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) const;
  bool done() const;  // the task has finished (returned, thrown or been cancelled)
  // Blocks until the task has finished, so a test sees it end; false when `real_timeout` passes
  // first, or for an empty handle.
  bool wait_done(std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend CancelHandle spawn_detached(boost::asio::io_context& io, Awaitable<void> task);
  explicit CancelHandle(std::shared_ptr<detail::SpawnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpawnState> state_;
};

// Starts `task` on a strand of its own on `io` (the global runtime's by default); it accepts
// terminal, partial and total cancellation. An exception leaving the task is logged, except
// operation_aborted after a cancel.
CancelHandle spawn_detached(boost::asio::io_context& io, Awaitable<void> task);
CancelHandle spawn_detached(Awaitable<void> task);

}  // namespace zorvi::base
