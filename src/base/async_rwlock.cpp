/*
 * Lets in either several readers, counted in readers_, or one writer, flagged by writer_, both
 * under mu_. The try forms succeed only while nobody queues; the async forms fall back to
 * wait_for_lock, which appends a tagged wait to waiters_. Each release, each new wait and each
 * cancelled one ends in admit, the one place that grants queued waits.
 */
#include "base/async_rwlock.h"

#include <utility>

namespace zorvi::base {

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (AsyncRwLock* l = std::exchange(lock_, nullptr)) l->release_shared();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (AsyncRwLock* l = std::exchange(lock_, nullptr)) l->release();
}

AsyncRwLock::~AsyncRwLock() {
  while (auto wait = waiters_.pop_front()) {
    // try_claim settles the race with a cancellation: only a wait claimed here is failed here.
    if (wait->try_claim()) wait->fail();
  }
}

// Grants one writer or a run of readers per call, never both. With a free lock and the queue read,
// read, write, read, the first two enter and readers_ becomes 2. The writer stops the loop, and
// the last reader stays behind it. When both readers have left, the writer enters alone, and its
// release admits the last reader.
void AsyncRwLock::admit(std::unique_lock<std::mutex>& lk) {
  std::vector<std::shared_ptr<detail::AsyncWait>> readers;
  std::shared_ptr<detail::AsyncWait> writer;
  while (!writer_ && !waiters_.empty()) {
    detail::AsyncWait* front = waiters_.front();
    if (front->tag == kWrite && readers_ > 0) break;
    auto wait = waiters_.pop_front();
    if (!wait->try_claim()) continue;  // cancelled meanwhile: it is leaving
    if (wait->tag == kWrite) {
      // The state is set here, under mu_, before delivery, so no other caller can slip in between
      // grant and guard.
      writer_ = true;
      writer = std::move(wait);
    } else {
      ++readers_;
      readers.push_back(std::move(wait));
    }
  }
  // Guards are delivered after unlocking because one that is dropped locks mu_ again in its
  // release, which would deadlock here.
  lk.unlock();
  if (writer) std::static_pointer_cast<detail::AsyncWaitFor<WriteGuard>>(writer)->fulfil(WriteGuard(this));
  for (auto& r : readers) std::static_pointer_cast<detail::AsyncWaitFor<ReadGuard>>(r)->fulfil(ReadGuard(this));
}

void AsyncRwLock::release_shared() {
  std::unique_lock lk(mu_);
  --readers_;
  admit(lk);
}

void AsyncRwLock::release() {
  std::unique_lock lk(mu_);
  writer_ = false;
  admit(lk);
}

void AsyncRwLock::forget(detail::AsyncWait& wait) noexcept {
  std::unique_lock lk(mu_);
  // Held in a local until admit has unlocked mu_, so nothing it owns is destroyed under the lock.
  auto gone = waiters_.remove(wait);
  // A writer leaving the front may let the readers behind it in.
  admit(lk);
}

template <class Guard>
Awaitable<Guard> AsyncRwLock::wait_for_lock(Kind kind) {
  std::shared_ptr<void> no_state;
  auto enqueue = [this, kind](std::shared_ptr<detail::AsyncWaitFor<Guard>> wait) {
    // Set before queueing, since another thread's admit may read it at once. It also selects the
    // cast there, so kind must match Guard.
    wait->tag = kind;
    std::unique_lock lk(mu_);
    waiters_.push_back(std::move(wait));
    admit(lk);  // it may have become free since try_lock
    // admit has already unlocked mu_ and may have granted this wait, in which case the queue no
    // longer counts it.
    queued_.notify_all();
  };
  auto queued = detail::async_wait_for<Guard>(*this, std::move(no_state), std::move(enqueue));
  co_return co_await std::move(queued);
}

Awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::async_lock_shared() {
  if (auto guard = try_lock_shared()) co_return std::move(*guard);
  co_return co_await wait_for_lock<ReadGuard>(kRead);
}

Awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::async_lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await wait_for_lock<WriteGuard>(kWrite);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lk(mu_);
  // Queued waits bar a new reader even while other readers hold the lock; otherwise a waiting
  // writer could be passed over forever.
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_lock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lk(mu_);
  return readers_;
}

bool AsyncRwLock::is_write_locked() const {
  std::lock_guard lk(mu_);
  return writer_;
}

bool AsyncRwLock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(mu_);
  return queued_.wait_for(lk, real_timeout, [&] { return waiters_.size() >= count; });
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace zorvi::base
