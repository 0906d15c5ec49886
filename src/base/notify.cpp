#include "base/notify.h"

#include <vector>

namespace zorvi::base {

Notify::~Notify() {
  Waiter* w = head_;
  while (w != nullptr) {
    Waiter* next = w->next;
    if (w->coro && w->coro->try_claim()) w->coro->fail();
    if (w->queued_callback) delete w;  // blocked threads own their own nodes
    w = next;
  }
}

void Notify::forget(detail::AsyncWait& wait) noexcept {
  std::unique_lock lk(mu_);
  for (Waiter* w = head_; w != nullptr; w = w->next) {
    if (w->coro.get() != &wait) continue;
    unlink(w);
    lk.unlock();
    delete w;
    return;
  }
}

Awaitable<void> Notify::async_wait() {
  std::shared_ptr<void> no_state;
  auto enqueue = [this](std::shared_ptr<detail::AsyncWaitFor<Wake>> wait) {
    std::unique_lock lk(mu_);
    if (permit_) {
      permit_ = false;
      lk.unlock();
      wait->try_claim();
      wait->fulfil(Wake(this, true));
      return;
    }
    auto* w = new Waiter;
    w->queued_callback = true;
    w->coro = std::move(wait);
    push(w);
  };
  auto queued = detail::async_wait_for<Wake>(*this, std::move(no_state), std::move(enqueue));
  Wake wake = co_await std::move(queued);
  wake.consume();
}

void Notify::push(Waiter* w) {
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void Notify::unlink(Waiter* w) {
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

void Notify::notify_one() {
  std::unique_lock lk(mu_);
  Waiter* w;
  for (;;) {
    w = head_;
    if (w == nullptr) {
      permit_ = true;
      return;
    }
    head_ = w->next;
    if (head_ == nullptr) tail_ = nullptr;
    if (!w->coro) break;
    auto coro = std::move(w->coro);
    delete w;
    if (!coro->try_claim()) continue;  // cancelled meanwhile: the next waiter is woken instead
    lk.unlock();
    coro->fulfil(Wake(this, true));
    return;
  }
  w->notified = true;
  if (w->queued_callback) {
    auto cb = std::move(w->callback);
    delete w;
    lk.unlock();
    cb();
    return;
  }
  cv_.notify_all();
}

void Notify::notify_waiters() {
  std::vector<std::move_only_function<void()>> callbacks;
  std::vector<std::shared_ptr<detail::AsyncWaitFor<Wake>>> coros;
  {
    std::lock_guard lk(mu_);
    for (Waiter* w = head_; w != nullptr;) {
      Waiter* next = w->next;
      w->notified = true;
      if (w->coro) {
        coros.push_back(std::move(w->coro));
        delete w;
      } else if (w->queued_callback) {
        callbacks.push_back(std::move(w->callback));
        delete w;
      }
      w = next;
    }
    head_ = tail_ = nullptr;
    cv_.notify_all();
  }
  for (auto& cb : callbacks) cb();
  for (auto& coro : coros) {
    // Wakes from notify_waiters are not passed on: nothing is stored for later waiters.
    if (coro->try_claim()) coro->fulfil(Wake(this, false));
  }
}

void Notify::wait() {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return;
  }
  Waiter w;
  push(&w);
  cv_.wait(lk, [&] { return w.notified; });
}

bool Notify::wait_for(std::chrono::nanoseconds timeout, Clock& clock) {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  Waiter w;
  push(&w);
  bool notified = clock.wait_for(lk, cv_, timeout, [&] { return w.notified; });
  // A notification that chose us is never lost to a timeout: `notified` is read under the lock
  // that notify_one takes to choose.
  if (!notified) unlink(&w);
  return notified;
}

void Notify::on_notify(std::move_only_function<void()> callback) {
  if (!callback) return;
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    lk.unlock();
    callback();
    return;
  }
  auto* w = new Waiter;
  w->queued_callback = true;
  w->callback = std::move(callback);
  push(w);
}

bool Notify::has_permit() const {
  std::lock_guard lk(mu_);
  return permit_;
}

}  // namespace zorvi::base
