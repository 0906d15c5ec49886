#pragma once
// Wakes waiting threads and coroutines. notify_one() wakes the longest-waiting waiter, or, when
// none waits, stores a single permit that the next wait takes at once (more calls do not add
// permits). notify_waiters() wakes everyone waiting at that moment and stores nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/co_wait.h"
#include "base/time.h"

namespace zorvi::base {

class Notify final : private detail::WaitOwner {
 public:
  Notify() = default;
  ~Notify() override = default;  // queued callbacks are dropped uncalled, waiting coroutines get operation_aborted;
                       // no thread may still be waiting
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  void wait();
  // True when notified (or a stored permit was taken), false when the time ran out.
  bool wait_for(std::chrono::nanoseconds timeout, Clock& clock = SystemClock::instance());

  // Queues `callback` as a waiter: a stored permit runs it at once on this thread, otherwise it
  // runs on the notifying thread. It counts as one waiter for notify_one.
  void on_notify(std::move_only_function<void()> callback);

  // Suspends until notified (or takes a stored permit). Cancelled: operation_aborted, and a
  // notify_one that chose this waiter at that moment goes on to the next one (or is stored).
  Awaitable<void> async_wait();

  bool has_permit() const;

 private:
  // A wake-up handed to a coroutine; one from notify_one is passed on if the coroutine is gone.
  class Wake {
   public:
    Wake() = default;
    Wake(Notify* notify, bool pass_on) : notify_(notify), pass_on_(pass_on) {}
    Wake(Wake&& other) noexcept : notify_(std::exchange(other.notify_, nullptr)), pass_on_(other.pass_on_) {}
    Wake& operator=(Wake&& other) noexcept {
      std::swap(notify_, other.notify_);
      std::swap(pass_on_, other.pass_on_);
      return *this;
    }
    ~Wake() {
      if (notify_ != nullptr && pass_on_) notify_->notify_one();
    }
    void consume() { notify_ = nullptr; }

   private:
    Notify* notify_ = nullptr;
    bool pass_on_ = false;
  };

  using Waiters = detail::MixedWaiters<Wake, std::move_only_function<void()>>;
  // Under mu_: takes the stored permit, if there is one.
  bool take_permit();
  void forget(detail::AsyncWait& wait) noexcept override;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  Waiters waiters_;  // oldest first
};

}  // namespace zorvi::base
