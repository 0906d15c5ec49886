#pragma once
// A value behind a blocking mutex that is marked broken for good when an operation fails with an
// exception while holding it, so later users know the value may be half-changed.
#include <mutex>
#include <optional>
#include <type_traits>

namespace zorvi::browser {

template <class T>
class PoisonedMutex {
 public:
  PoisonedMutex() = default;
  explicit PoisonedMutex(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock; nothing (fn not run) when the mark is set. An exception from fn
  // sets the mark and goes on.
  template <class F>
  auto with(F&& fn) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                                        std::invoke_result_t<F, T&>>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        std::forward<F>(fn)(value_);
        return true;
      } else {
        return std::forward<F>(fn)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace zorvi::browser
