#pragma once
// The wire form of the command channel inside our webviews: a page POSTs to
// "zorvi-ipc://localhost/<command>" with the invocation key in a header and the arguments as a
// JSON body, or raw bytes for the raw-body commands; the answer is the reply's JSON or bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command.h"

namespace zorvi::platform::desktop {

inline constexpr std::string_view kInvokeKeyHeader = "Zorvi-Invoke-Key";
// The length of a raw body, in bytes, as the page states it: the engine hands the request over
// without a Content-Length, and the reader sizes its buffer by this instead.
inline constexpr std::string_view kBodyLengthHeader = "Zorvi-Body-Length";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kBytesType = "application/octet-stream";

// "/plugin%3Aevent%7Clisten" -> "plugin:event|listen"; nothing for an empty or undecodable name.
std::optional<std::string> command_name_from_path(std::string_view path);

// A JSON body (by content type, "application/json" with or without parameters), parsed where it
// lies, or raw bytes, which become the body as they are (the buffer moves, nothing is copied).
// An empty JSON body reads as an empty object. Keys it repeats go into `repeated_keys`.
std::expected<CommandBody, std::string> read_call_body(std::optional<std::string_view> content_type, Bytes bytes,
                                                       std::vector<std::string>* repeated_keys = nullptr);

// The value of a Content-Length header, when it is a plain decimal number.
std::optional<std::size_t> content_length(std::optional<std::string_view> header);

struct EncodedReply {
  unsigned status = 200;  // 200 for a success, 400 for a failure
  std::string content_type;
  std::string body;  // the JSON text
  Bytes bytes;       // a raw-byte reply's bytes, moved out of the reply (then `body` is empty)
  bool raw = false;
};

// Failures are always JSON; a success is JSON or, for a raw-byte reply, the bytes themselves.
EncodedReply encode_reply(Reply reply);

// "scheme://host[:port]" of a page address; empty when it does not parse.
std::string page_origin(std::string_view url);

// The address the channel classifies a call by: the webview's page, unless the engine's Origin
// header names another origin (a frame inside the page), which then counts instead.
std::string calling_page(std::string_view view_url, std::optional<std::string_view> origin_header);

// Same length and bytes, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace zorvi::platform::desktop
