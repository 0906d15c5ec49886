#include "base/async_mutex.h"

namespace zorvi::base {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = other.mutex_;
    other.mutex_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  AsyncMutex* m = mutex_;
  mutex_ = nullptr;
  if (m != nullptr) m->release();
}

AsyncMutex::~AsyncMutex() {
  for (Waiter* w = head_; w != nullptr;) {
    Waiter* next = w->next;
    if (w->coro && w->coro->try_claim()) w->coro->fail();
    if (w->queued_callback) delete w;
    w = next;
  }
}

void AsyncMutex::forget(detail::AsyncWait& wait) noexcept {
  std::unique_lock lk(mu_);
  for (Waiter* w = head_; w != nullptr; w = w->next) {
    if (w->coro.get() != &wait) continue;
    unlink(w);
    lk.unlock();
    delete w;
    return;
  }
}

Awaitable<AsyncMutex::Guard> AsyncMutex::async_lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  std::shared_ptr<void> no_state;
  auto enqueue = [this](std::shared_ptr<detail::AsyncWaitFor<Guard>> wait) {
    std::unique_lock lk(mu_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      wait->try_claim();
      wait->fulfil(Guard(this));
      return;
    }
    auto* w = new Waiter;
    w->queued_callback = true;
    w->coro = std::move(wait);
    push(w);
  };
  auto queued = detail::async_wait_for<Guard>(*this, std::move(no_state), std::move(enqueue));
  co_return co_await std::move(queued);
}

void AsyncMutex::push(Waiter* w) {
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void AsyncMutex::unlink(Waiter* w) {
  Waiter* prev = nullptr;
  for (Waiter* cur = head_; cur != nullptr; prev = cur, cur = cur->next) {
    if (cur != w) continue;
    if (prev != nullptr) {
      prev->next = cur->next;
    } else {
      head_ = cur->next;
    }
    if (tail_ == cur) tail_ = prev;
    return;
  }
}

void AsyncMutex::release() {
  std::unique_lock lk(mu_);
  Waiter* w;
  for (;;) {
    w = head_;
    if (w == nullptr) {
      locked_ = false;
      return;
    }
    // Hand the lock straight to the oldest waiter: it stays locked, so nobody can barge in.
    head_ = w->next;
    if (head_ == nullptr) tail_ = nullptr;
    if (!w->coro) break;
    auto coro = std::move(w->coro);
    delete w;
    // A coroutine whose cancellation claimed it first is leaving; the next one gets the lock.
    if (!coro->try_claim()) continue;
    lk.unlock();
    coro->fulfil(Guard(this));
    return;
  }
  w->granted = true;
  if (w->queued_callback) {
    auto cb = std::move(w->callback);
    delete w;
    lk.unlock();
    cb(Guard(this));
    return;
  }
  cv_.notify_all();
}

AsyncMutex::Guard AsyncMutex::lock() {
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  Waiter w;
  push(&w);
  cv_.wait(lk, [&] { return w.granted; });
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock_for(std::chrono::nanoseconds timeout, Clock& clock) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  Waiter w;
  push(&w);
  bool granted = clock.wait_for(lk, cv_, timeout, [&] { return w.granted; });
  if (!granted) {
    unlink(&w);
    return std::nullopt;
  }
  return Guard(this);
}

void AsyncMutex::lock_async(std::move_only_function<void(Guard)> callback) {
  if (!callback) return;
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    lk.unlock();
    callback(Guard(this));
    return;
  }
  auto* w = new Waiter;
  w->queued_callback = true;
  w->callback = std::move(callback);
  push(w);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const Waiter* w = head_; w; w = w->next) ++n;
  return n;
}

}  // namespace zorvi::base
