#pragma once
// One call from a page, and the handle that answers it exactly once.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace zorvi::platform {

using Bytes = std::vector<std::uint8_t>;

// A call carries either a JSON body or raw bytes (the two raw-body commands).
using CommandBody = std::variant<Json, Bytes>;

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<Header> fields) : fields_(std::move(fields)) {}
  // Field names compare without regard to ASCII case, as in HTTP.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

 private:
  std::vector<Header> fields_;
};

struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling page's URL
};

// The outcome delivered to the page.
struct Reply {
  bool ok = true;
  std::variant<Json, Bytes> value;  // failures are always Json (a string for the application's own)
};

using ReplySink = std::function<void(Reply)>;

// Answers its call exactly once. A handle destroyed without an answer still answers, with
// kDroppedReply, so that no page waits forever.
class ReplyHandle {
 public:
  static constexpr std::string_view kDroppedReply = "the command ended without a reply";

  ReplyHandle() = default;
  explicit ReplyHandle(ReplySink sink) : sink_(std::move(sink)) {}
  ReplyHandle(ReplyHandle&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  void resolve(Json value);
  void resolve_bytes(Bytes bytes);
  // Failures the application produces are one message string; reject_value sends any JSON.
  void reject(std::string_view message) { reject_value(Json(std::string(message))); }
  void reject_value(Json error);
  // Success with a value, or failure with the message.
  template <class T>
  void answer(std::expected<T, std::string> result);

  bool answered() const { return !sink_; }

 private:
  void send(Reply reply);
  ReplySink sink_;  // empty once answered
};

struct CommandRequest {
  std::string name;
  CommandBody body = Json::object();
  Headers headers;
  Caller caller;
  ReplyHandle reply;
  // Keys the JSON body gave more than once, as RFC 6901 pointers; the last of each is in `body`.
  std::vector<std::string> repeated_keys = {};

  bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }
};

template <class T>
void ReplyHandle::answer(std::expected<T, std::string> result) {
  if (result) {
    if constexpr (std::is_same_v<T, void>) resolve(nullptr);
    else resolve(Json(std::move(*result)));
  } else {
    reject(result.error());
  }
}

}  // namespace zorvi::platform
