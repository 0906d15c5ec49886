#pragma once
// A mutex that may be held across waits and released on another thread: lock() gives a movable
// guard, and the lock passes to waiters in the order they asked (first come, first served),
// whether they are threads, callbacks or coroutines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/co_wait.h"
#include "base/time.h"

namespace zorvi::base {

class AsyncMutex final : private detail::WaitOwner {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void unlock();  // early release; the guard is then empty
    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  ~AsyncMutex() override = default;  // must not be held or waited for (waiting coroutines get operation_aborted)
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Guard lock();
  std::optional<Guard> try_lock();  // nullopt when held or others queue for it
  std::optional<Guard> try_lock_for(std::chrono::nanoseconds timeout, Clock& clock = SystemClock::instance());

  // Runs `callback` with the guard once the lock is ours: at once on this thread when it is free,
  // else on the thread that releases it to us.
  void lock_async(std::move_only_function<void(Guard)> callback);

  // Suspends until the lock is ours, in the same queue as the other forms. Cancelled:
  // operation_aborted, and a lock handed over at that moment goes on to the next waiter.
  Awaitable<Guard> async_lock();

  bool is_locked() const;
  std::size_t waiting() const;  // callers queued for the lock right now
  // Blocks until at least `count` callers queue for the lock, so a test sees the code under
  // test reach its wait; false when `real_timeout` passes first.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  using Waiters = detail::MixedWaiters<Guard, std::move_only_function<void(Guard)>>;
  void release();
  // Under mu_: takes the lock when it is free.
  bool take_if_free();
  void forget(detail::AsyncWait& wait) noexcept override;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable queued_;  // a caller joined the queue
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace zorvi::base
