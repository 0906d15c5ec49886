/*
 * Turns a command's JSON payload into a typed record. Each parse_command_input specialization
 * lists its Fields, which bind a key to a member of the record. read_fields fills them from an
 * object by key or from an array by position, and finish returns the record or an INVALID_PAYLOAD
 * error. Cancelling a watch has its own reader, which accepts only an object.
 */
#include "files/file_command_input.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvi::files {

namespace {

// One member of a record: its key, how it reads, and whether a missing member is allowed.
struct Field {
  std::string_view key;
  // When true, a missing member keeps the value the record was built with.
  bool has_default;
  // The closures made below hold a reference to the record's member, so a Field must not be used
  // once the record is moved or gone.
  std::function<bool(const platform::OrderedJson&)> read;  // false when the value is of the wrong kind
};

bool read_text(const platform::OrderedJson& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const platform::OrderedJson& v, std::optional<std::string>& out) {
  // An explicit null clears the text and counts as present, which is how the array form leaves it
  // out.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_flag(const platform::OrderedJson& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_headers(const platform::OrderedJson& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  // Collected apart so that `out` keeps its old value when a later header is not a string.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return false;
    headers.emplace(name, value.get<std::string>());
  }
  out = std::move(headers);
  return true;
}

bool read_fields(const platform::OrderedJson& payload, std::vector<Field>& fields) {
  if (payload.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : payload.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field is ignored, not refused.
        if (fields[i].key != key) continue;
        if (!fields[i].read(value)) return false;
        seen[i] = true;
      }
    }
    // Checked after the loop because members may come in any order.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].has_default) return false;
    return true;
  }
  if (payload.is_array()) {
    // An empty array is refused outright. Extra elements are refused too, unlike unknown keys in
    // an object.
    if (payload.empty() || payload.size() > fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < payload.size()) {
        if (!fields[i].read(payload[i])) return false;
      } else if (!fields[i].has_default) {
        // Only trailing elements can be missing, so a defaulted field followed by a required one
        // must still be given.
        return false;
      }
    }
    return true;
  }
  return false;
}

// Optional texts have no default in the array form: their element must be there.
Field text(std::string_view key, std::string& out) {
  return {key, false, [&out](const platform::OrderedJson& v) { return read_text(v, out); }};
}
Field text_or(std::string_view key, std::string& out) {
  return {key, true, [&out](const platform::OrderedJson& v) { return read_text(v, out); }};
}
// For a list, {"path":"/a"} is enough, but ["/a"] fails because `cursor` has no default in an
// array; ["/a", null] passes and leaves `limit` at its default.
Field optional_text(std::string_view key, std::optional<std::string>& out, bool array_form) {
  return {key, !array_form, [&out](const platform::OrderedJson& v) { return read_optional_text(v, out); }};
}
Field count(std::string_view key, std::uint64_t& out) {
  return {key, true, [&out](const platform::OrderedJson& v) { return base::read_count(v, out); }};
}
Field flag(std::string_view key, bool& out) {
  return {key, true, [&out](const platform::OrderedJson& v) { return read_flag(v, out); }};
}
Field headers(std::string_view key, std::map<std::string, std::string>& out) {
  return {key, true, [&out](const platform::OrderedJson& v) { return read_headers(v, out); }};
}

template <class T>
FileResult<T> finish(bool ok, T record) {
  // Whatever went wrong gets the same answer, and a partly filled record is dropped.
  if (!ok) return file_error(code::kInvalidPayload, message::kInvalidPayload);
  return record;
}

}  // namespace

template <>
FileResult<PathInput> parse_command_input<PathInput>(const platform::OrderedJson& payload) {
  PathInput r;
  std::vector<Field> f{text("path", r.path)};
  // Kept as its own statement: inside the finish call the record could be moved out before it was
  // filled, since the order of arguments is not fixed.
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<ListInput> parse_command_input<ListInput>(const platform::OrderedJson& payload) {
  ListInput r;
  bool array = payload.is_array();
  // The order of the fields is the element order of the array form, so reordering them changes
  // what callers must send.
  std::vector<Field> f{text("path", r.path), optional_text("cursor", r.cursor, array), count("limit", r.limit)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<ReadInput> parse_command_input<ReadInput>(const platform::OrderedJson& payload) {
  ReadInput r;
  std::vector<Field> f{text("path", r.path), count("offset", r.offset), count("maxBytes", r.max_bytes)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<SearchInput> parse_command_input<SearchInput>(const platform::OrderedJson& payload) {
  SearchInput r;
  bool array = payload.is_array();
  std::vector<Field> f{text("query", r.query), optional_text("path", r.path, array),
                       optional_text("cursor", r.cursor, array), count("limit", r.limit)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<WriteInput> parse_command_input<WriteInput>(const platform::OrderedJson& payload) {
  WriteInput r;
  // `mode` takes any string here; it is not compared with a set of names.
  std::vector<Field> f{text("path", r.path), text("content", r.content), text_or("mode", r.mode)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<MkdirInput> parse_command_input<MkdirInput>(const platform::OrderedJson& payload) {
  MkdirInput r;
  std::vector<Field> f{text("path", r.path), flag("recursive", r.recursive)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<MoveInput> parse_command_input<MoveInput>(const platform::OrderedJson& payload) {
  MoveInput r;
  // Both paths are plain text, so swapping these two would reverse a move sent as an array without
  // any error here.
  std::vector<Field> f{text("sourcePath", r.source_path), text("destinationPath", r.destination_path),
                       flag("overwrite", r.overwrite)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<DeleteInput> parse_command_input<DeleteInput>(const platform::OrderedJson& payload) {
  DeleteInput r;
  std::vector<Field> f{text("path", r.path), flag("recursive", r.recursive)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<UndoInput> parse_command_input<UndoInput>(const platform::OrderedJson& payload) {
  UndoInput r;
  std::vector<Field> f{text("undoToken", r.undo_token)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<UploadInput> parse_command_input<UploadInput>(const platform::OrderedJson& payload) {
  UploadInput r;
  // The headers may be left out of an object, but an array needs all four elements because
  // `expiresAt` follows with no default.
  std::vector<Field> f{text("path", r.path), text("uploadUrl", r.upload_url),
                       headers("requiredHeaders", r.required_headers), text("expiresAt", r.expires_at)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

template <>
FileResult<WatchInput> parse_command_input<WatchInput>(const platform::OrderedJson& payload) {
  WatchInput r;
  bool array = payload.is_array();
  // An array must carry all six elements, since the last two are required.
  std::vector<Field> f{text("path", r.path),
                       flag("recursive", r.recursive),
                       optional_text("pattern", r.pattern, array),
                       count("timeoutSeconds", r.timeout_seconds),
                       text("watchId", r.watch_id),
                       text("threadId", r.thread_id)};
  bool ok = read_fields(payload, f);
  return finish(ok, std::move(r));
}

FileResult<std::string> parse_watch_cancel_id(const platform::OrderedJson& payload) {
  if (payload.is_object()) {
    auto it = payload.find("watchId");
    // A missing id and one that is not text both fall through to the same error; other members are
    // ignored.
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return file_error(code::kInvalidPayload, message::kWatchIdRequired);
}

}  // namespace zorvi::files
