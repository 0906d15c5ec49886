#pragma once
// How every command takes its arguments from the call's body and its shared states from the
// registry, and the failure texts the page gets when one of them is missing or malformed.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strcat.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/record_reader.h"

namespace zorvi::platform {

inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view kStateNotManaged =
    "state not managed for field `{}` on command `{}`; the state must be registered at start-up "
    "before the command is used";

namespace detail {

// The value under `key`: nullptr when the key is absent or the body is not an object; a failure
// text (already wrapped) for a raw-byte body.
std::expected<const Json*, std::string> argument_value(const platform::CommandRequest& request,
                                                       std::string_view command, std::string_view key);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace detail

// A required argument read with ValueReader<T>: std::string (text), bool, a record, ...
template <class T>
std::expected<T, std::string> read_argument(const platform::CommandRequest& request, std::string_view command,
                                            std::string_view key) {
  auto value = detail::argument_value(request, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr)
    return std::unexpected(detail::invalid_args(key, command, base::fmt(kMissingKey, command, key)));
  auto read = ValueReader<T>::read(**value);
  if (!read) return std::unexpected(detail::invalid_args(key, command, read.error()));
  return std::move(*read);
}

// An argument that may be absent or null (both read as nothing); text unless told otherwise.
template <class T = std::string>
std::expected<std::optional<T>, std::string> read_optional_argument(const platform::CommandRequest& request,
                                                                    std::string_view command, std::string_view key) {
  auto value = detail::argument_value(request, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
  auto read = ValueReader<T>::read(**value);
  if (!read) return std::unexpected(detail::invalid_args(key, command, read.error()));
  return std::optional<T>(std::move(*read));
}

// For a record that a key given twice makes invalid: the reader's failure for the first key the
// body repeated directly inside argument `key`. The body keeps only the last of each, so the
// record's own reader cannot tell.
std::expected<void, std::string> refuse_repeated_fields(const CommandRequest& request, std::string_view command,
                                                        std::string_view key);

// The registered state of kind T; `key` only names it in the failure text.
template <class T>
std::expected<std::shared_ptr<T>, std::string> borrow_state(platform::App& app, std::string_view command,
                                                            std::string_view key) {
  if (auto state = app.state().try_get<T>()) return state;
  return std::unexpected(base::fmt(kStateNotManaged, key, command));
}

// The same for a command handler, whose failure texts name the command it was called as.
template <class T>
std::expected<T, std::string> read_argument(const platform::CommandRequest& request, std::string_view key) {
  return read_argument<T>(request, request.name, key);
}
template <class T = std::string>
std::expected<std::optional<T>, std::string> read_optional_argument(const platform::CommandRequest& request,
                                                                    std::string_view key) {
  return read_optional_argument<T>(request, request.name, key);
}
template <class T>
std::expected<std::shared_ptr<T>, std::string> borrow_state(platform::App& app, const platform::CommandRequest& request,
                                                            std::string_view key) {
  return borrow_state<T>(app, request.name, key);
}

}  // namespace zorvi::platform

// Inside a command handler: evaluates a reader, and on failure answers the call with its text and
// returns from the handler. `var` holds the value afterwards.
#define ZORVI_TRY_READ(request, var, ...)          \
  auto var##_read_ = (__VA_ARGS__);                \
  if (!var##_read_) {                              \
    (request).reply.reject(std::string_view(var##_read_.error())); \
    return;                                        \
  }                                                \
  [[maybe_unused]] auto var = std::move(*var##_read_)

// The same inside an async (coroutine) handler.
#define ZORVI_CO_TRY_READ(request, var, ...)       \
  auto var##_read_ = (__VA_ARGS__);                \
  if (!var##_read_) {                              \
    (request).reply.reject(std::string_view(var##_read_.error())); \
    co_return;                                     \
  }                                                \
  [[maybe_unused]] auto var = std::move(*var##_read_)
