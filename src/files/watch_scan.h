#pragma once
// Looks for the first entry whose name matches a folder watch's pattern: every name of a folder
// before any of its subfolders, in pages of bounded size, stopping when the watch is cancelled.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/awaitable.h"
#include "files/file_command_error.h"
#include "files/name_pattern.h"
#include "files/watch_registry.h"

namespace zorvi::files {

inline constexpr std::size_t kWatchPageSize = 200;
inline constexpr int kDeepestWatchLevel = 16;

namespace code {
inline constexpr std::string_view kWatchCancelled = "WATCH_CANCELLED";
}
namespace message {
inline constexpr std::string_view kWatchCancelled = "The file watch was cancelled.";
inline constexpr std::string_view kScanStopped = "The file watch scan stopped unexpectedly.";
}  // namespace message

enum class PageDirection { Ascending, Descending };

struct WatchPageEntry {
  std::string name;
  std::string path;
  PageDirection direction = PageDirection::Ascending;
};

struct WatchPage {
  std::vector<WatchPageEntry> entries;
  bool more = false;
};

// Names compared as bytes; a prefix sorts first. Descending reverses it.
bool page_order_less(const WatchPageEntry& a, const WatchPageEntry& b);

FileResult<WatchPage> read_watch_page(const std::string& directory, const std::optional<std::string>& cursor,
                                      PageDirection direction, const WatchToken* token,
                                      std::size_t page_size = kWatchPageSize);

FileResult<std::optional<std::string>> walk_watch_directory(const std::string& directory, int level, bool recursive,
                                                            const NamePattern& pattern, const WatchToken* token);

// On the blocking pool; the job keeps the pattern and the token while it runs.
base::Awaitable<FileResult<std::optional<std::string>>> scan_watch_directory(std::string directory,
                                                                            std::shared_ptr<NamePattern> pattern,
                                                                            WatchToken token, bool recursive);

}  // namespace zorvi::files
