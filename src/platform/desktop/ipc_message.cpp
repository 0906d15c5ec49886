/*
 * Translates between the parts of a webview request and the values the command channel works with:
 * path to command name, body to arguments, reply to status, type and payload. The functions work
 * on plain strings and bytes and can be called independently. The one thing kept between calls is
 * the memo of page origins in calling_page.
 */
#include "platform/desktop/ipc_message.h"

#include "base/json.h"
#include "base/strcat.h"
#include "base/url.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "platform/recent_memo.h"

namespace zorvi::platform::desktop {

namespace {
constexpr std::string_view kArgumentsNotJson = "the command's arguments are not valid JSON";

// The result is a view into the argument, so it lives no longer than that text. "Application/JSON
// ; charset=utf-8" yields "Application/JSON"; letter case is left to iequals.
std::string_view media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) content_type.remove_suffix(1);
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) content_type.remove_prefix(1);
  return content_type;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> command_name_from_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  // Decoding comes after the slash is removed, so an escaped "%2F" stays part of the name. UTF-8
  // is checked last because escapes can spell out bytes such as "%FF" that form no text.
  std::string name = base::percent_decode(path);
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::expected<CommandBody, std::string> read_call_body(std::optional<std::string_view> content_type, Bytes bytes,
                                                       std::vector<std::string>* repeated_keys) {
  // A request without a content type is taken as raw bytes.
  if (content_type && iequals(media_type(*content_type), kJsonType)) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return CommandBody(OrderedJson::object());
    // The strict reader refuses nesting past its limit before any value is built or copied.
    auto value = base::parse_strict(text, false, repeated_keys);
    if (!value) return std::unexpected(std::string(kArgumentsNotJson));
    return CommandBody(std::move(*value));
  }
  return CommandBody(std::move(bytes));
}

std::optional<std::size_t> content_length(std::optional<std::string_view> header) {
  // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t.
  if (!header || header->empty() || header->size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : *header) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

EncodedReply encode_reply(Reply reply) {
  EncodedReply out;
  out.status = reply.ok ? 200 : 400;
  // Bytes in a failed reply do not take this path: they fall through to the JSON form, where the
  // body becomes "null".
  if (auto* bytes = std::get_if<Bytes>(&reply.value); bytes && reply.ok) {
    out.content_type = std::string(kBytesType);
    out.bytes = std::move(*bytes);
    out.raw = true;
    return out;
  }
  out.content_type = std::string(kJsonType);
  if (const auto* json = std::get_if<OrderedJson>(&reply.value)) out.body = base::to_compact(*json);
  else out.body = "null";
  return out;
}

std::string page_origin(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || !parsed->has_host()) return {};
  std::string out = base::cat(parsed->scheme(), "://", parsed->host());
  if (parsed->port()) out += base::cat(":", *parsed->port());
  return out;
}

std::string calling_page(std::string_view view_url, std::optional<std::string_view> origin_header) {
  if (!origin_header) return std::string(view_url);
  // Every call from a page names the same page until it navigates.
  static RecentMemo<std::string> origins;
  bool same = origins.read(view_url, page_origin, [&](const std::string& origin) { return origin == *origin_header; });
  return std::string(same ? view_url : *origin_header);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each differing pair of bytes leaves bits set in diff that later pairs cannot clear, so the
  // loop needs no early exit.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zorvi::platform::desktop
