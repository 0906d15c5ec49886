#pragma once
// Unwrapping a std::expected or passing its failure on, in one line:
//
//   ZORVI_TRY(path, entry_path());          // `path` is the value; a failure is returned as it is
//   ZORVI_TRY(made, ensure_directories(d)); // a std::expected<void, E> works the same way
//   ZORVI_CO_TRY(reply, co_await fetch());  // the same in a coroutine, with co_return
//
// The failure is returned as std::unexpected(error), so it converts to the caller's error type.
#include <expected>
#include <type_traits>
#include <utility>

namespace zorvi::base::try_detail {

// What a std::expected<void, E> leaves to name: nothing.
struct Done {};

template <class Expected>
auto value_of(Expected&& e) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Expected>::value_type>) {
    return Done{};
  } else {
    return std::move(*e);
  }
}

}  // namespace zorvi::base::try_detail

#define ZORVI_TRY(var, ...)                                                     \
  auto var##_tried_ = (__VA_ARGS__);                                            \
  if (!var##_tried_) return std::unexpected(std::move(var##_tried_).error());   \
  [[maybe_unused]] auto var = ::zorvi::base::try_detail::value_of(std::move(var##_tried_))

#define ZORVI_CO_TRY(var, ...)                                                   \
  auto var##_tried_ = (__VA_ARGS__);                                             \
  if (!var##_tried_) co_return std::unexpected(std::move(var##_tried_).error()); \
  [[maybe_unused]] auto var = ::zorvi::base::try_detail::value_of(std::move(var##_tried_))
