#pragma once
// A single-value channel that always holds the latest value. Receivers remember the version they
// have seen and can wait for a newer one; once the sender is gone, a receiver that has seen
// everything gets Closed. Many threads may send through one sender concurrently.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel_error.h"
#include "base/co_wait.h"
#include "base/time.h"

namespace zorvi::base {

namespace detail {
template <class T>
struct WatchState final : WaitOwner {
  using Callback = std::move_only_function<void(std::expected<void, RecvError>)>;
  struct Listener {
    std::uint64_t seen;
    Callback callback;
  };

  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 1;
  bool closed = false;
  std::size_t receivers = 0;
  std::vector<Listener> listeners;
  // Suspended coroutines, each with the version it has seen in AsyncWait::seen.
  std::vector<std::shared_ptr<AsyncWaitFor<std::monostate>>> coros;

  void forget(AsyncWait& wait) noexcept override {
    std::shared_ptr<AsyncWaitFor<std::monostate>> gone;
    std::lock_guard lk(mu);
    for (auto it = coros.begin(); it != coros.end(); ++it) {
      if (it->get() != &wait) continue;
      gone = std::move(*it);
      coros.erase(it);
      return;
    }
  }

  // With `lk` held after a change or close: wakes waiters and runs due callbacks outside the lock.
  void publish(std::unique_lock<std::mutex>& lk) {
    cv.notify_all();
    std::vector<std::shared_ptr<AsyncWaitFor<std::monostate>>> woken;
    for (auto it = coros.begin(); it != coros.end();) {
      if ((*it)->seen < version || closed) {
        woken.push_back(std::move(*it));
        it = coros.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<Callback> due;
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (it->seen < version || closed) {
        due.push_back(std::move(it->callback));
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    bool changed_for_all = !closed;
    lk.unlock();
    for (auto& w : woken) {
      if (w->try_claim()) w->fulfil({});
    }
    for (auto& cb : due) {
      if (changed_for_all) {
        cb({});
      } else {
        cb(std::unexpected(RecvError::Closed));
      }
    }
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores `value` as the latest, whether or not anyone receives.
  void send(T value) {
    std::unique_lock lk(state_->mu);
    state_->value = std::move(value);
    ++state_->version;
    state_->publish(lk);
  }

  // Changes the value in place under the channel's lock; `fn` must not touch the channel.
  template <class F>
  void send_modify(F&& fn) {
    std::unique_lock lk(state_->mu);
    std::forward<F>(fn)(state_->value);
    ++state_->version;
    state_->publish(lk);
  }

  T borrow() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

  // A receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(state_->mu);
    return state_->receivers;
  }

 private:
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lk(state->mu);
    state->closed = true;
    state->publish(lk);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  T borrow() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

  // The latest value, now counted as seen.
  T borrow_and_update() {
    std::lock_guard lk(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last seen is there; Closed when none is and the sender is gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lk(state_->mu);
    if (state_->version > seen_) return true;
    if (state_->closed) return std::unexpected(RecvError::Closed);
    return false;
  }

  // Waits for a value newer than the last seen and marks it seen.
  std::expected<void, RecvError> wait_changed() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->version > seen_ || state_->closed; });
    return settle_locked();
  }

  std::expected<void, RecvError> wait_changed_for(std::chrono::nanoseconds timeout,
                                                  Clock& clock = SystemClock::instance()) {
    std::unique_lock lk(state_->mu);
    bool ready = clock.wait_for(lk, state_->cv, timeout, [&] { return state_->version > seen_ || state_->closed; });
    if (!ready) return std::unexpected(RecvError::Timeout);
    return settle_locked();
  }

  // Suspends until a value newer than the last seen is there and marks it seen, as
  // wait_changed() does; Closed when none is and the sender is gone. Cancelled:
  // operation_aborted, with nothing marked seen.
  Awaitable<std::expected<void, RecvError>> async_changed() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lk(state->mu);
        if (state->version > seen_ || state->closed) co_return settle_locked();
      }
      // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
      auto enqueue = [state, seen = seen_](std::shared_ptr<detail::AsyncWaitFor<std::monostate>> wait) {
        std::unique_lock lk(state->mu);
        if (state->version > seen || state->closed) {
          lk.unlock();
          wait->try_claim();
          wait->fulfil({});
          return;
        }
        wait->seen = seen;
        state->coros.push_back(std::move(wait));
      };
      auto change = detail::async_wait_for<std::monostate>(*state, state, std::move(enqueue));
      co_await std::move(change);
    }
  }

  // Runs `callback` once, when a value newer than the one seen now arrives (or at once if it has)
  // or with Closed when the sender goes first. It does not mark anything seen.
  void on_changed(std::move_only_function<void(std::expected<void, RecvError>)> callback) {
    std::unique_lock lk(state_->mu);
    if (state_->version > seen_) {
      lk.unlock();
      callback({});
      return;
    }
    if (state_->closed) {
      lk.unlock();
      callback(std::unexpected(RecvError::Closed));
      return;
    }
    state_->listeners.push_back({seen_, std::move(callback)});
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    attach();
  }

  std::expected<void, RecvError> settle_locked() {
    if (state_->version > seen_) {
      seen_ = state_->version;
      return {};
    }
    return std::unexpected(RecvError::Closed);
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    --state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t seen;
  {
    std::lock_guard lk(state_->mu);
    seen = state_->version;
  }
  return WatchReceiver<T>(state_, seen);
}

// The sender and a first receiver that has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace zorvi::base
