#pragma once
// Looks for the first entry whose name matches a folder watch's pattern: every name of a folder
// before any of its subfolders, in pages of bounded size, stopping when the watch is cancelled.
// The walk goes by descriptors from the watched folder down, so a folder swapped for a link
// after it was checked is never entered.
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

// `directory_fd` is the folder (O_PATH will do) and `directory` its path as reported; every
// folder below is opened from its parent's descriptor, never by path, and never through a link.
FileResult<WatchPage> read_watch_page(int directory_fd, const std::string& directory,
                                      const std::optional<std::string>& cursor, PageDirection direction,
                                      const WatchToken* token, std::size_t page_size = kWatchPageSize);

FileResult<std::optional<std::string>> walk_watch_directory(int directory_fd, const std::string& directory, int level,
                                                            bool recursive, const NamePattern& pattern,
                                                            const WatchToken* token);

// On the blocking pool; the job keeps its own descriptor of the folder, the pattern and the token
// while it runs.
base::Awaitable<FileResult<std::optional<std::string>>> scan_watch_directory(int directory_fd, std::string directory,
                                                                            std::shared_ptr<NamePattern> pattern,
                                                                            WatchToken token, bool recursive);

}  // namespace zorvi::files
