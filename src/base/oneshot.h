#pragma once
// A channel for exactly one value. Dropping the sender without sending closes the channel;
// dropping the receiver makes send() report false. Both halves are movable, not copyable.
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/channel_error.h"
#include "base/co_wait.h"
#include "base/time.h"

namespace zorvi::base {

namespace detail {
template <class T>
struct OneShotState final : WaitOwner {
  using Callback = std::move_only_function<void(std::expected<T, RecvError>)>;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  Callback callback;
  // A coroutine told when the outcome is known; it takes the value itself, so a cancelled
  // receive leaves the value in the channel.
  std::shared_ptr<AsyncWaitFor<std::monostate>> coro;

  bool ready_locked() const { return sender_done || value.has_value(); }

  void forget(AsyncWait& wait) noexcept override {
    std::shared_ptr<AsyncWaitFor<std::monostate>> gone;
    std::lock_guard lk(mu);
    if (coro.get() == &wait) gone = std::move(coro);
  }

  // Call with `lk` held; runs the callback (outside the lock) if one waits.
  void settle(std::unique_lock<std::mutex>& lk) {
    sender_done = true;
    cv.notify_all();
    if (coro) {
      auto waiting = std::move(coro);
      lk.unlock();
      if (waiting->try_claim()) waiting->fulfil({});
      return;
    }
    if (!callback) return;
    Callback cb = std::move(callback);
    callback = nullptr;
    std::expected<T, RecvError> result = take_locked();
    lk.unlock();
    cb(std::move(result));
  }

  std::expected<T, RecvError> take_locked() {
    if (value) {
      std::expected<T, RecvError> out(std::move(*value));
      value.reset();
      return out;
    }
    return std::unexpected(sender_done ? RecvError::Closed : RecvError::Empty);
  }
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone (the value is dropped) or this sender is spent.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::unique_lock lk(state->mu);
    if (state->receiver_gone) {
      state->sender_done = true;
      return false;
    }
    state->value.emplace(std::move(value));
    state->settle(lk);
    return true;
  }

  // True when the receiver is gone, so sending is pointless.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_gone;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lk(state->mu);
    state->settle(lk);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, or Closed once the sender is gone without sending (or the value was taken).
  std::expected<T, RecvError> wait() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->sender_done || state_->value.has_value(); });
    return state_->take_locked();
  }

  std::expected<T, RecvError> wait_for(std::chrono::nanoseconds timeout, Clock& clock = SystemClock::instance()) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lk(state_->mu);
    bool ready = clock.wait_for(lk, state_->cv, timeout,
                                [&] { return state_->sender_done || state_->value.has_value(); });
    if (!ready) return std::unexpected(RecvError::Timeout);
    return state_->take_locked();
  }

  // The value, or Closed, as wait() does, suspending instead of blocking; one receive at a time.
  // Cancelled: operation_aborted, and a value that arrived meanwhile stays in the channel.
  Awaitable<std::expected<T, RecvError>> async_receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(RecvError::Closed);
    if (!ready(*state)) {
      // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
      auto enqueue = [state](std::shared_ptr<detail::AsyncWaitFor<std::monostate>> wait) {
        std::unique_lock lk(state->mu);
        if (state->ready_locked()) {
          lk.unlock();
          wait->try_claim();
          wait->fulfil({});
          return;
        }
        state->coro = std::move(wait);
      };
      auto ready_wait = detail::async_wait_for<std::monostate>(*state, state, std::move(enqueue));
      co_await std::move(ready_wait);
    }
    std::lock_guard lk(state->mu);
    co_return state->take_locked();
  }

  // Empty while the sender may still send.
  std::expected<T, RecvError> try_take() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lk(state_->mu);
    return state_->take_locked();
  }

  // Hands the outcome to `callback` instead of waiting: at once when it is known, else on the
  // sender's thread when it sends or drops. Consumes the receiver.
  void on_ready(std::move_only_function<void(std::expected<T, RecvError>)> callback) && {
    auto state = std::move(state_);
    if (!state) {
      callback(std::unexpected(RecvError::Closed));
      return;
    }
    std::unique_lock lk(state->mu);
    if (state->sender_done || state->value) {
      auto result = state->take_locked();
      lk.unlock();
      callback(std::move(result));
      return;
    }
    state->callback = std::move(callback);
  }

  bool valid() const { return state_ != nullptr; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lk(state->mu);
    state->receiver_gone = true;
    state->value.reset();
  }

  static bool ready(detail::OneShotState<T>& state) {
    std::lock_guard lk(state.mu);
    return state.ready_locked();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zorvi::base
