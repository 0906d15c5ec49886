#include "base/async.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/signal_stack.h"

namespace zorvi::base {
namespace asio = boost::asio;

namespace detail {
void log_task_exception(std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[runtime] task failed: %s\n", what.c_str());
  ZLOG_ERROR("zorvi_desktop_app::runtime", "task failed: ", what);
}
}  // namespace detail

namespace {

thread_local const void* t_current_runtime = nullptr;

// Every runtime thread starts here: named, and with a signal stack of its own for the crash handler.
void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  ensure_signal_stack();
}

void run_guarded(Task& task) {
  try {
    task();
  } catch (...) {
    detail::log_task_exception(std::current_exception());
  }
}

// Threads are started when work finds no idle thread, up to the limit, and then stay.
class BlockingPool {
 public:
  BlockingPool(const void* owner, unsigned max_threads) : owner_(owner), max_(std::max(1u, max_threads)) {}
  ~BlockingPool() { stop(); }

  void post(Task task) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  void run() {
    name_thread("zorvi-blocking");
    t_current_runtime = owner_;
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      run_guarded(task);
      task = nullptr;  // captured state goes now, not at the next wake-up
      lk.lock();
    }
  }

  const void* owner_;
  unsigned max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// One system call, where the count of online CPUs reads a file; and a process confined to some
// CPUs can run no more at once.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

struct TimerHandle::State {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  std::atomic<int> phase{0};  // 0 waiting, 1 fired, 2 cancelled
  asio::strand<asio::io_context::executor_type> strand;
  // Typed on the strand rather than any_io_executor: no type-erased executor in between.
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             asio::strand<asio::io_context::executor_type>>
      timer;
  Task fn;
};

bool TimerHandle::cancel() {
  if (!state_) return false;
  int expected = 0;
  if (!state_->phase.compare_exchange_strong(expected, 2)) return false;
  // The timer is touched only on its strand, never beside its own completion.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
  return true;
}

// A desktop client's commands mostly wait; a worker per CPU only adds wake-ups and stacks on
// larger machines.
unsigned default_workers() { return std::clamp(usable_cpus(), 2u, 4u); }

struct Runtime::Impl {
  explicit Impl(const void* owner, Options options)
      : workers(options.workers != 0 ? options.workers : default_workers()),
        guard(asio::make_work_guard(io)),
        blocking(owner, options.max_blocking) {}

  unsigned workers;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  BlockingPool blocking;
  std::mutex stop_mu;
  bool stopped = false;

  // Starting a thread takes tens of microseconds: each worker starts the next before it serves,
  // so the caller (at start-up, the main thread before its first answer) pays for one and no
  // worker waits for more than one. Called with stop_mu held.
  void start_worker(Runtime* owner, unsigned index) {
    threads.emplace_back([this, owner, index] {
      {
        std::lock_guard lk(stop_mu);
        if (!stopped && index + 1 < workers) start_worker(owner, index + 1);
      }
      name_thread("zorvi-worker");
      t_current_runtime = owner;
      io.run();
    });
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(this, options)) {
  std::lock_guard lk(impl_->stop_mu);
  impl_->start_worker(this, 0);
}

Runtime::~Runtime() { shutdown(); }

namespace {
std::atomic<Runtime*> g_started_global{nullptr};
}  // namespace

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while other statics are torn down at exit.
  static Runtime* runtime = [] {
    auto* made = new Runtime();
    g_started_global.store(made, std::memory_order_release);
    return made;
  }();
  return *runtime;
}

Runtime* Runtime::global_if_started() { return g_started_global.load(std::memory_order_acquire); }

void Runtime::post_worker(Task task) {
  asio::post(impl_->io, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::post_blocking(Task task) { impl_->blocking.post(std::move(task)); }

TimerHandle Runtime::post_after(std::chrono::steady_clock::duration delay, Task fn) {
  {
    std::lock_guard lk(impl_->stop_mu);
    if (impl_->stopped) return TimerHandle();  // nothing would ever run it
  }
  auto state = std::make_shared<TimerHandle::State>(impl_->io);
  state->fn = std::move(fn);
  state->timer.expires_after(delay);
  state->timer.async_wait(asio::bind_executor(state->strand, [state](const boost::system::error_code&) {
    int expected = 0;
    if (!state->phase.compare_exchange_strong(expected, 1)) return;
    Task due = std::move(state->fn);
    run_guarded(due);
  }));
  return TimerHandle(state);
}

asio::io_context& Runtime::io_context() { return impl_->io; }
asio::io_context::executor_type Runtime::executor() { return impl_->io.get_executor(); }
unsigned Runtime::worker_count() const { return impl_->workers; }
bool Runtime::on_runtime_thread() const { return t_current_runtime == this; }

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    threads.swap(impl_->threads);
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  impl_->blocking.stop();
}

}  // namespace zorvi::base
