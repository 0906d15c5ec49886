#include "frontdata/spill_checks.h"

#include <charconv>

#include "base/try.h"

namespace zorvi::frontdata {

std::expected<void, std::string> require_main_window(std::string_view window_label) {
  if (window_label != "main") return std::unexpected(std::string(kSpillMainWindowOnly));
  return {};
}

std::expected<std::string, std::string> required_ascii_header(const platform::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::unexpected(std::string(kSpillMissingHeader));
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::unexpected(std::string(kSpillMissingHeader));
  }
  return std::string(*value);
}

std::expected<std::uint64_t, std::string> parse_inactive_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string(kSpillInvalidOffset));
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(std::string(kSpillInvalidOffset));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(std::string(kSpillInvalidOffset));
  return value;
}

std::expected<AppendRequest, std::string> check_append_request(const platform::CommandRequest& request) {
  AppendRequest out;
  ZORVI_TRY(session, required_ascii_header(request.headers, kSessionHeader));
  ZORVI_TRY(record, required_ascii_header(request.headers, kRecordHeader));
  ZORVI_TRY(offset_text, required_ascii_header(request.headers, kOffsetHeader));
  ZORVI_TRY(offset, parse_inactive_offset(offset_text));
  const auto* chunk = std::get_if<platform::Bytes>(&request.body);
  if (chunk == nullptr || chunk->empty() || chunk->size() > kSpillMaxChunk)
    return std::unexpected(std::string(kSpillInvalidChunk));
  out.session = std::move(session);
  out.record = std::move(record);
  out.offset = offset;
  out.chunk = chunk;
  return out;
}

std::string spill_store_step(InactiveStore& store, std::uint64_t observed, const std::function<std::string_view()>& answer) {
  auto guard = store.lock();
  if (guard.broken()) return std::string(kSpillLockFailed);
  if (store.current_generation() != observed) return std::string(kSpillSessionEnded);
  std::string own(answer());
  // The page may have gone while the answer was worked out; that answer is stale then.
  if (store.current_generation() != observed) return std::string(kSpillSessionEnded);
  return own;
}

std::string_view begin_answer(std::uint64_t bytes) {
  return bytes > kSpillProcessQuota ? kSpillQuotaExceeded : kSpillSessionEnded;
}

}  // namespace zorvi::frontdata
