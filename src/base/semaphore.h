#pragma once
// A counting semaphore for coroutines. Permits go to waiters strictly in the order they asked:
// a released permit is handed straight to the oldest waiter, so nobody can barge in.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/co_wait.h"

namespace zorvi::base {

class AsyncSemaphore final : private detail::WaitOwner {
 public:
  // One permit, given back when destroyed (or by release()). Movable.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : semaphore_(other.semaphore_) { other.semaphore_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    void release();  // early give-back; the permit is then empty
    bool valid() const { return semaphore_ != nullptr; }
    explicit operator bool() const { return valid(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    AsyncSemaphore* semaphore_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore() override;  // no permit may be out; waiting coroutines get operation_aborted
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Suspends until a permit is ours. Cancelled: operation_aborted, and a permit handed over at
  // that moment goes on to the next waiter.
  Awaitable<Permit> async_acquire();
  std::optional<Permit> try_acquire();  // nullopt when none is free or others queue for one

  std::size_t available() const;
  std::size_t waiting() const;  // coroutines queued for a permit
  // Blocks until at least `count` coroutines queue for a permit, so a test sees the code under
  // test reach its wait; false when `real_timeout` passes first.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  void give_back();
  void forget(detail::AsyncWait& wait) noexcept override;

  mutable std::mutex mu_;
  mutable std::condition_variable queued_;  // a coroutine joined the queue
  std::size_t available_;
  detail::WaitList waiters_;
};

}  // namespace zorvi::base
