#pragma once
// Replacing a file whole: the new bytes go to a hidden temporary sibling with a name no other
// writer can be using, are synced, and are renamed over the file, so a reader sees the old
// content or the new, never a mix. Failures carry the step and the errno, so each caller words
// its own text.
#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvi::base {

struct ReplaceOptions {
  // The permission bits of a file that did not exist yet, before the umask.
  mode_t new_file_mode = 0666;
  // A file that is replaced keeps its permission bits exactly, so a private file stays private.
  bool keep_mode = true;
  // Syncs the folder after the rename, so the new name survives a power cut too.
  bool sync_folder = true;
  // The target path (and so its temporary sibling) is taken relative to this folder descriptor;
  // callers that resolved a folder safely pass it and a bare name.
  int folder = AT_FDCWD;
  // The temporary sibling is "." + purpose + "-" + UUID + ".tmp"; without a purpose it is
  // "." + the file's name + "." + random hex + ".tmp".
  std::string_view purpose;
  // Every fsync, of the file and of the folder, goes through this, so tests can watch and fail it.
  int (*sync)(int fd) = nullptr;
};

enum class ReplaceStep { Create, SetMode, Write, Sync, Replace };

struct ReplaceError {
  ReplaceStep step;
  int error;                   // errno
  std::filesystem::path path;  // the temporary file, or the target for the replace step
};

// "Could not write /x/.a.1f2e.tmp: No space left on device".
std::string describe(const ReplaceError& failure);

// Writes every byte, going on after short writes and interruptions: the errno of a failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// "." + purpose + "-" + UUID v4 + ".tmp".
std::string temporary_sibling_name(std::string_view purpose);

// An open temporary sibling of `target`. Its descriptor belongs to the caller, who closes it;
// the file itself is the caller's to remove if it never becomes the target.
struct TemporaryFile {
  int fd = -1;                  // write only
  std::filesystem::path path;   // beside the target, relative to the options' folder like it
};

// Creates a new temporary sibling; a name already taken is never reused. With `keep_mode` an
// existing target's bits are given to it from the start.
std::expected<TemporaryFile, ReplaceError> create_temporary(const std::filesystem::path& target,
                                                            const ReplaceOptions& options = {});

// Moves the temporary file's name onto the target's inside their folder: 0 or an errno. The
// default is rename(2); the file access keeps a backup of the old file while it swaps.
using ReplaceMove = std::function<int(int folder, const char* temporary, const char* target)>;

// Syncs the written temporary file, moves it onto the target and, when asked, syncs the folder.
// The temporary file is left where it is on failure.
std::expected<void, ReplaceError> commit_temporary(const TemporaryFile& temporary, const std::filesystem::path& target,
                                                   const ReplaceOptions& options = {},
                                                   const ReplaceMove& move = nullptr);

// The whole sequence. On failure the target is untouched and the temporary file is gone.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                               const ReplaceOptions& options = {});

}  // namespace zorvi::base
