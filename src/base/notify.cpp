#include "base/notify.h"

#include <vector>

namespace zorvi::base {

void Notify::forget(detail::AsyncWait& wait) noexcept { waiters_.forget(mu_, wait); }

bool Notify::take_permit() { return std::exchange(permit_, false); }

Awaitable<void> Notify::async_wait() {
  std::shared_ptr<void> no_state;
  auto enqueue = [this](std::shared_ptr<detail::AsyncWaitFor<Wake>> wait) {
    waiters_.wait_coroutine(
        mu_, std::move(wait), [this] { return take_permit(); }, [this] { return Wake(this, true); });
  };
  auto queued = detail::async_wait_for<Wake>(*this, std::move(no_state), std::move(enqueue));
  Wake wake = co_await std::move(queued);
  wake.consume();
}

void Notify::notify_one() {
  std::unique_lock lk(mu_);
  // A coroutine cancelled meanwhile is passed over: the next waiter is woken instead.
  bool woke = waiters_.grant_next(
      lk, cv_, [](auto& callback) { callback(); }, [this] { return Wake(this, true); });
  if (!woke) permit_ = true;
}

void Notify::notify_waiters() {
  std::vector<Waiters::Taken> woken;
  {
    std::lock_guard lk(mu_);
    woken = waiters_.take_all();
    cv_.notify_all();
  }
  for (auto& w : woken)
    if (w.callback) w.callback();
  for (auto& w : woken) {
    // Wakes from notify_waiters are not passed on: nothing is stored for later waiters.
    if (w.coro && w.coro->try_claim()) w.coro->fulfil(Wake(this, false));
  }
}

void Notify::wait() {
  (void)waiters_.wait_thread(mu_, [this] { return take_permit(); }, [this](auto& lk, bool& notified) {
    cv_.wait(lk, [&] { return notified; });
    return true;
  });
}

bool Notify::wait_for(std::chrono::nanoseconds timeout, Clock& clock) {
  // A notification that chose us is never lost to a timeout: the flag is read under the lock
  // that notify_one takes to choose.
  return waiters_.wait_thread(mu_, [this] { return take_permit(); }, [&](auto& lk, bool& notified) {
    return clock.wait_for(lk, cv_, timeout, [&] { return notified; });
  });
}

void Notify::on_notify(std::move_only_function<void()> callback) {
  if (!callback) return;
  waiters_.wait_callback(mu_, std::move(callback), [this] { return take_permit(); }, [](auto& cb) { cb(); });
}

bool Notify::has_permit() const {
  std::lock_guard lk(mu_);
  return permit_;
}

}  // namespace zorvi::base
