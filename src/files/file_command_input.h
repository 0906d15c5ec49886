#pragma once
// The payload records of the generic file command, read from any JSON value: an object by key
// (other keys ignored) or an array by position. Only JSON kinds and presence are judged here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "files/file_command_error.h"

namespace zorvi::files {

struct PathInput {
  std::string path;
};

struct ListInput {
  std::string path;
  std::optional<std::string> cursor;
  std::uint64_t limit = 100;
};

struct ReadInput {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 65536;
};

struct SearchInput {
  std::string query;
  std::optional<std::string> path;
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};

struct WriteInput {
  std::string path;
  std::string content;
  std::string mode = "create";
};

struct MkdirInput {
  std::string path;
  bool recursive = false;
};

struct MoveInput {
  std::string source_path;
  std::string destination_path;
  bool overwrite = false;
};

struct DeleteInput {
  std::string path;
  bool recursive = false;
};

struct UndoInput {
  std::string undo_token;
};

struct UploadInput {
  std::string path;
  std::string upload_url;
  std::map<std::string, std::string> required_headers;
  std::string expires_at;
};

struct WatchInput {
  std::string path;
  bool recursive = true;
  std::optional<std::string> pattern;
  std::uint64_t timeout_seconds = 600;
  std::string watch_id;
  std::string thread_id;
};

// INVALID_PAYLOAD "The command payload is invalid." for every fault.
template <class T>
FileResult<T> parse_command_input(const platform::OrderedJson& payload);

// The watchId text of a watch-cancel payload; "watchId is required." otherwise.
FileResult<std::string> parse_watch_cancel_id(const platform::OrderedJson& payload);

}  // namespace zorvi::files
