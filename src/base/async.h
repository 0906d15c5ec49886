#pragma once
// The async runtime: a worker pool for short tasks, timers and sockets (an asio io_context run by
// max(2, hardware threads) threads) and a separate pool of up to 64 threads for work that blocks
// (HTTP calls, file and credential-store work). Tasks are plain callables.
// Companions: base/oneshot.h, base/notify.h, base/watch.h, base/async_mutex.h; coroutines: base/co.h.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace zorvi::base {

using Task = std::move_only_function<void()>;

// A timer set by post_after. Dropping the handle does not cancel the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  // True when the callback had not started and now never will.
  bool cancel();
  // False when the timer was never set: the runtime had stopped, so the callback never runs.
  bool set() const { return state_ != nullptr; }

 private:
  friend class Runtime;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

namespace detail {
// An exception leaving a task is logged and stored in the task's future.
void log_task_exception(std::exception_ptr error);

template <class R, class F>
void run_into(std::promise<R>& promise, F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  } catch (...) {
    log_task_exception(std::current_exception());
    promise.set_exception(std::current_exception());
  }
}
}  // namespace detail

// The CPUs this process may run on (its affinity), at least 1.
unsigned usable_cpus();

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;        // 0: the usable CPUs, at least 2 and at most 4
    unsigned max_blocking = 64;  // blocking threads are started on demand up to this many
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use and never destroyed (call shutdown() at exit).
  static Runtime& global();
  // The process-wide runtime once something has started it, else null: for work that may leave
  // the caller's thread but is no reason to start one.
  static Runtime* global_if_started();

  // Runs `fn` on a worker. The future may be dropped; it does not wait.
  template <class F>
  auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(std::forward<F>(fn), false);
  }

  // Runs `fn` on the blocking pool.
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(std::forward<F>(fn), true);
  }

  // Fire-and-forget forms of spawn and spawn_blocking: no future. An exception is logged.
  void post_worker(Task task);
  void post_blocking(Task task);

  // Runs `fn` on a worker once `delay` has passed (real time); once shut down, sets nothing.
  TimerHandle post_after(std::chrono::steady_clock::duration delay, Task fn);

  boost::asio::io_context& io_context();
  boost::asio::io_context::executor_type executor();

  unsigned worker_count() const;
  bool on_runtime_thread() const;  // a worker or blocking thread of this runtime

  // Stops the workers and the blocking pool and joins their threads; queued tasks are dropped
  // (their futures report a broken promise). Idempotent. Must not run on one of its own threads.
  void shutdown();

 private:
  struct Impl;

  template <class F>
  auto submit(F&& fn, bool blocking) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    Task task = [promise = std::move(promise), fn = std::forward<F>(fn)]() mutable {
      detail::run_into(promise, fn);
    };
    if (blocking) {
      post_blocking(std::move(task));
    } else {
      post_worker(std::move(task));
    }
    return future;
  }

  std::unique_ptr<Impl> impl_;
};

// Waits for a task's result. Not for use on a worker thread whose pool the task needs.
template <class T>
T block_on(std::future<T> future) {
  return future.get();
}

}  // namespace zorvi::base
