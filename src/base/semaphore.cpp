/*
 * Hands out permits to coroutines in the order they asked. A request takes a free permit at once
 * or joins waiters_, and give_back offers a returned permit to the queue before it raises
 * available_. mu_ guards both the count and the queue. A queued wait is settled by whichever side
 * claims it first: the hand-over, a cancellation or the destructor.
 */
#include "base/semaphore.h"

#include <memory>
#include <utility>

namespace zorvi::base {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = other.semaphore_;
    other.semaphore_ = nullptr;
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  // Cleared before the permit goes back, so a second release() finds null and gives nothing back
  // twice.
  AsyncSemaphore* s = semaphore_;
  semaphore_ = nullptr;
  if (s != nullptr) s->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

AsyncSemaphore::~AsyncSemaphore() {
  while (auto wait = waiters_.pop_front()) {
    if (wait->try_claim()) wait->fail();
  }
}

void AsyncSemaphore::give_back() {
  std::unique_lock lk(mu_);
  while (auto wait = waiters_.pop_front()) {
    // A waiter whose cancellation claimed it first is leaving; the permit goes to the next.
    if (!wait->try_claim()) continue;
    // The permit changes hands without passing through available_, so try_acquire can't take it in
    // between. mu_ is free by then because a permit destroyed during fulfil locks it again in
    // give_back.
    lk.unlock();
    std::static_pointer_cast<detail::AsyncWaitFor<Permit>>(wait)->fulfil(Permit(this));
    return;
  }
  ++available_;
}

void AsyncSemaphore::forget(detail::AsyncWait& wait) noexcept {
  std::shared_ptr<detail::AsyncWait> gone;  // released outside the lock
  std::lock_guard lk(mu_);
  gone = waiters_.remove(wait);
}

Awaitable<AsyncSemaphore::Permit> AsyncSemaphore::async_acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  std::shared_ptr<void> no_state;
  auto enqueue = [this](std::shared_ptr<detail::AsyncWaitFor<Permit>> wait) {
    std::unique_lock lk(mu_);
    // A permit may have come back since try_acquire looked; queueing now would leave the coroutine
    // waiting beside a free one.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      lk.unlock();
      wait->try_claim();
      wait->fulfil(Permit(this));
      return;
    }
    waiters_.push_back(std::move(wait));
    lk.unlock();
    queued_.notify_all();
  };
  auto queued = detail::async_wait_for<Permit>(*this, std::move(no_state), std::move(enqueue));
  co_return co_await std::move(queued);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

bool AsyncSemaphore::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(mu_);
  return queued_.wait_for(lk, real_timeout, [&] { return waiters_.size() >= count; });
}

}  // namespace zorvi::base
