/*
 * Searches a folder, and on request its subfolders, for the first name that matches a pattern.
 * scan_watch_directory moves the work to the blocking pool, where walk_watch_directory makes one
 * pass over the names and a second one into the subfolders, recursing level by level. Both passes
 * draw sorted pages from read_watch_page, using the last name of a page as the cursor for the
 * next, so memory stays bounded in large folders. The token is checked between entries and pages,
 * and a cancel travels up as an error that is renamed at the top.
 */
#include "files/watch_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <queue>

#include "base/co.h"
#include "base/utf8.h"
#include "files/beneath.h"
#include "files/path_text.h"

namespace zorvi::files {

namespace {

// A null token means that the caller cannot cancel.
bool cancelled(const WatchToken* token) { return token != nullptr && token->cancelled(); }

std::unexpected<FileCommandError> cancelled_error() {
  return file_error(code::kFileCommandCancelled, message::kCancelled);
}

}  // namespace

// Only the direction of `a` is looked at, so both entries must come from the same pass. Ascending
// puts "a" before "ab", descending "ab" before "a".
bool page_order_less(const WatchPageEntry& a, const WatchPageEntry& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  if (a.direction == PageDirection::Descending) {
    if (a.name != b.name) return b.name < a.name;
    return path_component_less(b.path, a.path);
  }
  if (a.name != b.name) return a.name < b.name;
  return path_component_less(a.path, b.path);
}

// Selects the next page_size names past the cursor without holding the whole listing. With a page
// of 2 and the names d, a, c, b in ascending order, c pushes out d and b pushes out c; a and b
// remain and `more` is set. The cursor "b" then yields c and d.
FileResult<WatchPage> read_watch_page(int directory_fd, const std::string& directory,
                                      const std::optional<std::string>& cursor, PageDirection direction,
                                      const WatchToken* token, std::size_t page_size) {
  // A listing of its own for every page: each page reads the folder from its start.
  int fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    // fdopendir takes over the descriptor only on success, when closedir closes it; after a
    // failure it is still ours to close.
    if (fd >= 0) ::close(fd);
    return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
  }
  // The page's last entry on top, so that the one past the page is the one dropped.
  auto less = [](const WatchPageEntry& a, const WatchPageEntry& b) { return page_order_less(a, b); };
  std::priority_queue<WatchPageEntry, std::vector<WatchPageEntry>, decltype(less)> kept(less);
  WatchPage page;
  FileResult<void> outcome;
  while (auto* entry = ::readdir(listing)) {
    if (cancelled(token)) {
      outcome = cancelled_error();
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (cursor) {
      // Strict in both directions, so the entry that ended the last page is not returned again.
      bool past = direction == PageDirection::Ascending ? *cursor < name : name < *cursor;
      if (!past) continue;
    }
    kept.push(WatchPageEntry{name, join_path(directory, name), direction});
    if (kept.size() > page_size) {
      kept.pop();
      page.more = true;
    }
  }
  ::closedir(listing);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (cancelled(token)) return cancelled_error();
  page.entries.resize(kept.size());
  // The heap gives up the last entry first, so the page is filled from its end.
  for (auto i = page.entries.size(); i > 0; --i) {
    page.entries[i - 1] = kept.top();
    kept.pop();
  }
  return page;
}

// Tests all names of this folder before entering any subfolder, so a match here wins over one
// further down. The start folder is level 0; names in a folder at level 16 are still tested, but
// its subfolders are not entered.
FileResult<std::optional<std::string>> walk_watch_directory(int directory_fd, const std::string& directory, int level,
                                                            bool recursive, const NamePattern& pattern,
                                                            const WatchToken* token) {
  // Runs `visit` on every entry in page order; a non-empty answer ends the pass.
  auto pass = [&](PageDirection direction, auto visit) -> FileResult<std::optional<std::string>> {
    std::optional<std::string> cursor;
    while (true) {
      if (cancelled(token)) return cancelled_error();
      auto page = read_watch_page(directory_fd, directory, cursor, direction, token);
      if (!page) return std::unexpected(std::move(page.error()));
      for (const auto& entry : page->entries) {
        if (cancelled(token)) return cancelled_error();
        struct stat st{};
        // An entry that vanished since the listing is skipped. A link is examined itself, not its
        // target, so a link to a folder does not count as a folder below.
        if (::fstatat(directory_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        auto found = visit(entry, st);
        // An error and a match both end the pass; only an empty answer goes on.
        if (!found || *found) return found;
      }
      // An empty page has no last name to serve as cursor, so it ends the pass whatever `more`
      // says.
      if (!page->more || page->entries.empty()) return std::optional<std::string>();
      cursor = page->entries.back().name;
    }
  };

  auto names = pass(PageDirection::Ascending,
                    [&](const WatchPageEntry& entry, const struct stat&) -> FileResult<std::optional<std::string>> {
                      // The pattern sees the name as valid UTF-8, while the path returned keeps
                      // the original bytes.
                      if (pattern.matches(base::utf8_lossy(entry.name))) return entry.path;
                      return std::optional<std::string>();
                    });
  if (!names || *names || !recursive || level >= kDeepestWatchLevel) return names;
  // Links to folders are never entered, though their own names were tested above.
  return pass(PageDirection::Descending,
              [&](const WatchPageEntry& entry, const struct stat& st) -> FileResult<std::optional<std::string>> {
                if (!S_ISDIR(st.st_mode)) return std::optional<std::string>();
                // A folder that became a link since it was examined fails to open, as an
                // unreadable one does, and ends the scan.
                auto sub = open_beneath(directory_fd, entry.name, O_PATH | O_DIRECTORY);
                if (!sub) return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
                return walk_watch_directory(sub->get(), entry.path, level + 1, recursive, pattern, token);
              });
}

base::Awaitable<FileResult<std::optional<std::string>>> scan_watch_directory(int directory_fd, std::string directory,
                                                                            std::shared_ptr<NamePattern> pattern,
                                                                            WatchToken token, bool recursive) {
  // A duplicate descriptor lets the caller close its own while the job is still running.
  auto folder = std::make_shared<UniqueFd>(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  if (!*folder) co_return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
  auto job = base::run_blocking([folder, directory = std::move(directory), pattern, token, recursive] {
    return walk_watch_directory(folder->get(), directory, 0, recursive, *pattern, &token);
  });
  FileResult<std::optional<std::string>> outcome;
  try {
    outcome = co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    // An abort of the awaiting coroutine has to unwind through the caller; turned into a result,
    // it would read as an ordinary scan failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    outcome = file_error(code::kFileIoError, message::kScanStopped);
  } catch (...) {
    outcome = file_error(code::kFileIoError, message::kScanStopped);
  }
  // The walk reports a cancel with the general file command code; callers of a watch get the
  // watch's own code instead.
  if (!outcome && outcome.error().code == code::kFileCommandCancelled)
    co_return file_error(code::kWatchCancelled, message::kWatchCancelled);
  co_return outcome;
}

}  // namespace zorvi::files
