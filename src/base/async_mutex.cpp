/*
 * Shares one lock, the flag locked_ under mu_, among threads, callbacks and coroutines. try_lock
 * gives up when the flag is set, while the other ways in join waiters_. A Guard carries ownership,
 * and its unlock ends in release, which passes the lock on or clears the flag. Callers that join
 * signal queued_, which wait_for_waiters watches.
 */
#include "base/async_mutex.h"

namespace zorvi::base {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before adopting the other; the self-check keeps a self-move
    // from dropping it.
    unlock();
    mutex_ = other.mutex_;
    other.mutex_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  AsyncMutex* m = mutex_;
  // Cleared before release, so a second unlock does nothing and a callback run by release finds
  // this guard already empty.
  mutex_ = nullptr;
  if (m != nullptr) m->release();
}

void AsyncMutex::forget(detail::AsyncWait& wait) noexcept { waiters_.forget(mu_, wait); }

bool AsyncMutex::take_if_free() { return !std::exchange(locked_, true); }

Awaitable<AsyncMutex::Guard> AsyncMutex::async_lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  std::shared_ptr<void> no_state;
  auto enqueue = [this](std::shared_ptr<detail::AsyncWaitFor<Guard>> wait) {
    // The lock can come free after the failed try_lock, so take_if_free goes along for a second
    // try.
    waiters_.wait_coroutine(
        mu_, std::move(wait), [this] { return take_if_free(); }, [this] { return Guard(this); });
    queued_.notify_all();
  };
  auto queued = detail::async_wait_for<Guard>(*this, std::move(no_state), std::move(enqueue));
  co_return co_await std::move(queued);
}

void AsyncMutex::release() {
  std::unique_lock lk(mu_);
  // Hand the lock straight to the oldest waiter: it stays locked, so nobody can barge in.
  bool handed = waiters_.grant_next(
      lk, cv_, [this](auto& callback) { callback(Guard(this)); }, [this] { return Guard(this); });
  if (!handed) locked_ = false;
}

AsyncMutex::Guard AsyncMutex::lock() {
  (void)waiters_.wait_thread(mu_, [this] { return take_if_free(); }, [this](auto& lk, bool& granted) {
    queued_.notify_all();
    // The waiting threads share cv_, so one woken without its own grant sleeps again.
    cv_.wait(lk, [&] { return granted; });
    return true;
  });
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (!take_if_free()) return std::nullopt;
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock_for(std::chrono::nanoseconds timeout, Clock& clock) {
  bool granted = waiters_.wait_thread(mu_, [this] { return take_if_free(); }, [&](auto& lk, bool& flag) {
    queued_.notify_all();
    return clock.wait_for(lk, cv_, timeout, [&] { return flag; });
  });
  // Without a grant the lock is someone else's, and a Guard made here would release it under them.
  if (!granted) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::lock_async(std::move_only_function<void(Guard)> callback) {
  // An empty callback could not receive the guard, so nothing is taken or queued.
  if (!callback) return;
  waiters_.wait_callback(
      mu_, std::move(callback), [this] { return take_if_free(); }, [this](auto& cb) { cb(Guard(this)); });
  queued_.notify_all();
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

bool AsyncMutex::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(mu_);
  return queued_.wait_for(lk, real_timeout, [&] { return waiters_.size() >= count; });
}

}  // namespace zorvi::base
