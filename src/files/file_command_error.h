/*
 * Defines how a file operation reports failure: a FileResult holds either a value or a
 * FileCommandError made of a code and a readable sentence. An operation returns file_error() with
 * a constant from `code` and one from `message`. error_envelope() or success_envelope() then
 * shapes the outcome, and to_reply_json() turns that envelope into the channel's JSON type.
 */
#pragma once
// The error every file operation returns, the reply envelope of the generic file command, and
// the codes and sentences the operations of this build answer with.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace zorvi::files {

struct FileCommandError {
  // Not owned: the text must outlive the error, which the constants in `code` do. The message is
  // copied, so it may be built at run time.
  std::string_view code;
  std::string message;

  FileCommandError(std::string_view c, std::string_view m) : code(c), message(m) {}
  // Compares the text of both parts, so two errors with the same code but different sentences are
  // not equal.
  bool operator==(const FileCommandError&) const = default;
};

template <class T>
using FileResult = std::expected<T, FileCommandError>;

// The returned unexpected converts to a FileResult of whatever value type the calling function
// returns, so T need not be named.
inline std::unexpected<FileCommandError> file_error(std::string_view code, std::string_view message) {
  return std::unexpected(FileCommandError(code, message));
}

// Objects of the envelope and of every operation's data keep their members in byte order of
// their keys, which the sorted JSON type gives for free.
using FileJson = nlohmann::json;

// Takes the data by value and moves it in, so a caller done with a large result should pass it
// with std::move.
FileJson success_envelope(FileJson data);
// The object has `error`, `message` and `success` but no `data`, so a reader should look at
// `success` first.
FileJson error_envelope(const FileCommandError& error);

// The reply the command channel carries, members still in byte order.
platform::OrderedJson to_reply_json(const FileJson& value);

namespace code {
// Codes travel as the envelope's `error` member. Renaming a constant leaves the reply as it is;
// changing its text alters what callers receive.
inline constexpr std::string_view kTooManyCommands = "TOO_MANY_COMMANDS";
inline constexpr std::string_view kUnsupportedCommand = "UNSUPPORTED_COMMAND";
// One code can go with several sentences: a bad record answers with message::kInvalidPayload, a
// watch cancel without a usable id with message::kWatchIdRequired.
inline constexpr std::string_view kInvalidPayload = "INVALID_PAYLOAD";
inline constexpr std::string_view kInvalidPath = "INVALID_PATH";
inline constexpr std::string_view kPathUnavailable = "PATH_UNAVAILABLE";
inline constexpr std::string_view kPathOutsideGrants = "PATH_OUTSIDE_GRANTS";
inline constexpr std::string_view kGrantReadOnly = "GRANT_READ_ONLY";
inline constexpr std::string_view kNoGrants = "NO_GRANTS";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kNotAFile = "NOT_A_FILE";
inline constexpr std::string_view kNotADirectory = "NOT_A_DIRECTORY";
inline constexpr std::string_view kBinaryFile = "BINARY_FILE";
inline constexpr std::string_view kInvalidRange = "INVALID_RANGE";
inline constexpr std::string_view kInvalidLimit = "INVALID_LIMIT";
inline constexpr std::string_view kInvalidCursor = "INVALID_CURSOR";
inline constexpr std::string_view kInvalidQuery = "INVALID_QUERY";
inline constexpr std::string_view kFileCommandCancelled = "FILE_COMMAND_CANCELLED";
inline constexpr std::string_view kWatchExists = "WATCH_EXISTS";
inline constexpr std::string_view kWatchNotFound = "WATCH_NOT_FOUND";
inline constexpr std::string_view kFileIoError = "FILE_IO_ERROR";
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
}  // namespace code

namespace message {
// Several constants share their name with one in `code`, so uses need the code:: or message::
// qualifier. Swapping the two still compiles, since both are string views.
inline constexpr std::string_view kTooManyCommands = "Too many local file commands are already running.";
inline constexpr std::string_view kUnsupportedCommand = "The desktop file command is not supported.";
inline constexpr std::string_view kInvalidPayload = "The command payload is invalid.";
inline constexpr std::string_view kWatchIdRequired = "watchId is required.";
inline constexpr std::string_view kWorkerStopped = "The local file worker stopped unexpectedly.";
inline constexpr std::string_view kCancelled = "The local file command was cancelled.";

inline constexpr std::string_view kValidPathRequired = "A valid path is required.";
inline constexpr std::string_view kAbsolutePathRequired = "An absolute path is required.";
inline constexpr std::string_view kPathInvalid = "The path is invalid.";
inline constexpr std::string_view kNoParent = "The path has no parent.";
inline constexpr std::string_view kNoFinalComponent = "The path has no final component.";
inline constexpr std::string_view kInvalidComponent = "The path contains an invalid component.";
inline constexpr std::string_view kCouldNotResolve = "Could not resolve the path.";
inline constexpr std::string_view kOutsideGrants = "The path is outside the folders currently granted to Zorvi.";
inline constexpr std::string_view kGrantReadOnly = "The matching folder grant is read-only.";

inline constexpr std::string_view kDirectoryUnavailable = "The directory is unavailable.";
inline constexpr std::string_view kNotADirectory = "The path is not a directory.";
inline constexpr std::string_view kCouldNotReadDirectory = "Could not read the directory.";
// The 200 is written out and must agree with kMaxListLimit in the directory listing header.
inline constexpr std::string_view kListLimit = "limit must be between 1 and 200.";
// The 100 is plain text too, so a changed search limit has to be changed here as well.
inline constexpr std::string_view kSearchLimit = "limit must be between 1 and 100.";
inline constexpr std::string_view kCursorInvalid = "The cursor is invalid.";
inline constexpr std::string_view kCursorVersion = "The cursor version is invalid.";
inline constexpr std::string_view kCursorQuery = "The cursor does not belong to this query.";
inline constexpr std::string_view kCursorDirectory = "The cursor does not belong to this directory.";
inline constexpr std::string_view kQueryLength = "A query of at most 512 characters is required.";
inline constexpr std::string_view kPatternInvalid = "The search pattern is invalid.";
inline constexpr std::string_view kNoGrants = "No folders are currently granted to Zorvi.";

inline constexpr std::string_view kPathUnavailable = "The path is unavailable.";
inline constexpr std::string_view kFileUnavailable = "The file is unavailable.";
inline constexpr std::string_view kNotARegularFile = "The path is not a regular file.";
inline constexpr std::string_view kCouldNotOpen = "Could not open the file.";
inline constexpr std::string_view kCouldNotSeek = "Could not seek in the file.";
inline constexpr std::string_view kCouldNotRead = "Could not read the file.";
inline constexpr std::string_view kNotUtf8 = "The requested range is not valid UTF-8 text.";
// Names the payload member by its JSON key, as kListLimit and kWatchIdRequired do, so it must
// follow a renamed key.
inline constexpr std::string_view kMaxBytesRange = "maxBytes is outside the allowed range.";

inline constexpr std::string_view kRegistryUnavailable = "The watch registry is unavailable.";
inline constexpr std::string_view kWatchExists = "That watch is already active.";
inline constexpr std::string_view kWatchNotActive = "The file watch is not active.";
}  // namespace message

}  // namespace zorvi::files
