/*
 * Looks up call headers and delivers a call's answer. Success, failure and the dropped-reply
 * fallback all go through send, which uses up the sink.
 */
#include "platform/command.h"

#include <algorithm>
#include <utility>

namespace zorvi::platform {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // ASCII letters only, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // With a repeated field, the first one added wins.
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    // The call held so far would lose its only sink, so it is answered before the other is taken
    // over.
    if (sink_) send(Reply{false, OrderedJson(std::string(kDroppedReply))});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (sink_) send(Reply{false, OrderedJson(std::string(kDroppedReply))});
}

void ReplyHandle::send(Reply reply) {
  if (!sink_) return;
  // Emptied before the call, so answering again from inside the sink does nothing.
  ReplySink sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

void ReplyHandle::resolve(OrderedJson value) { send(Reply{true, std::move(value)}); }
void ReplyHandle::resolve_bytes(Bytes bytes) { send(Reply{true, std::move(bytes)}); }
void ReplyHandle::reject_value(OrderedJson error) { send(Reply{false, std::move(error)}); }

}  // namespace zorvi::platform
