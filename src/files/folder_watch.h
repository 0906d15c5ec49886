#pragma once
// A one-shot folder watch: it answers once, with an entry that already matches its pattern, the
// changes of half a second after the first relevant one, or the news that changes were lost.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/awaitable.h"
#include "files/beneath.h"
#include "files/file_access_state.h"
#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "platform/file_watcher.h"

namespace zorvi::files {

inline constexpr std::size_t kMaxWatchEvents = 128;
inline constexpr std::size_t kMaxThreadIdBytes = 512;
inline constexpr std::uint64_t kMaxWatchSeconds = 3600;
inline constexpr std::chrono::milliseconds kWatchBatchWindow{500};

namespace code {
inline constexpr std::string_view kInvalidWatchId = "INVALID_WATCH_ID";
inline constexpr std::string_view kInvalidWatch = "INVALID_WATCH";
inline constexpr std::string_view kWatchUnavailable = "WATCH_UNAVAILABLE";
inline constexpr std::string_view kWatchTimeout = "WATCH_TIMEOUT";
inline constexpr std::string_view kWatchClosed = "WATCH_CLOSED";
}  // namespace code

namespace message {
inline constexpr std::string_view kInvalidWatchId = "The watch ID is invalid.";
inline constexpr std::string_view kInvalidWatch = "The watch parameters are invalid.";
inline constexpr std::string_view kWatchNotDirectory = "The watch path is not a directory.";
inline constexpr std::string_view kWatcherNotCreated = "Could not create the native file watch.";
inline constexpr std::string_view kWatchNotStarted = "Could not watch that directory.";
inline constexpr std::string_view kWatchTimedOut = "The file watch timed out.";
inline constexpr std::string_view kWatchClosed = "The native file watch closed unexpectedly.";
}  // namespace message

struct WatchEvent {
  std::string kind;
  std::string path;
};

// "accessed", "created", "modified", "removed" or "other".
std::string_view change_kind(platform::ChangeCategory category);

FileJson build_watch_result(FileAccessState& state, const WatchInput& input, std::string_view kind,
                            std::optional<std::string> path, std::optional<std::vector<WatchEvent>> events,
                            bool rescan_required);

// `directory` is the authorised, resolved folder and `folder` that folder opened below its grant's
// root when it was authorised (not open when that failed); the scans walk from `folder`. Uses the
// state's watch service and clock.
base::Awaitable<FileResult<FileJson>> run_file_watch(std::shared_ptr<FileAccessState> state, std::string directory,
                                                     UniqueFd folder, WatchInput input);

}  // namespace zorvi::files
