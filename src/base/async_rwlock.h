#pragma once
// A readers-writer lock for coroutines. Waiters are served in the order they asked: readers at
// the front of the queue share the lock together, a writer waits for the readers before it to
// leave, and once anyone queues, new readers queue behind them, so writers never starve.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/co_wait.h"

namespace zorvi::base {

class AsyncRwLock final : private detail::WaitOwner {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    void unlock();  // early release; the guard is then empty
    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  ~AsyncRwLock() override;  // must not be held; waiting coroutines get operation_aborted
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Suspend until the lock is ours. Cancelled: operation_aborted, and a lock handed over at that
  // moment is released again (which lets the next waiters in).
  Awaitable<ReadGuard> async_lock_shared();
  Awaitable<WriteGuard> async_lock();

  std::optional<ReadGuard> try_lock_shared();  // nullopt when written or anyone queues
  std::optional<WriteGuard> try_lock();        // nullopt when held at all or anyone queues

  std::size_t readers() const;  // readers holding the lock now
  bool is_write_locked() const;
  std::size_t waiting() const;
  // Blocks until at least `count` callers queue for the lock, so a test sees the code under
  // test reach its wait; false when `real_timeout` passes first.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  enum Kind { kRead = 1, kWrite = 2 };
  void release_shared();
  void release();
  // With `lk` held: grants what the queue's front allows, then delivers outside the lock.
  void admit(std::unique_lock<std::mutex>& lk);
  template <class Guard>
  Awaitable<Guard> wait_for_lock(Kind kind);
  void forget(detail::AsyncWait& wait) noexcept override;

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
  mutable std::condition_variable queued_;  // a caller joined the queue
};

}  // namespace zorvi::base
