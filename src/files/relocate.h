#pragma once
// Moving one item (file, folder tree or link) to a path that may lie on another file system: a
// rename when the two share one, otherwise a copy under a hidden name beside the target that is
// renamed into place before the source is removed. Every rename here expects its target to be
// absent and refuses to replace anything (EEXIST).
#include <expected>
#include <functional>
#include <string>

namespace zorvi::files {

// The rename all changes of this subsystem make, replaceable so that a test can make it fail
// (EXDEV for another file system). 0 or an errno.
struct RenameSteps {
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename;
};
// renameat2 with RENAME_NOREPLACE.
const RenameSteps& system_rename_steps();

// Copies the item `name` in `from_dir` to `to_name` in `to_dir` (which must not exist): regular
// files with their bytes (holes kept) and mode, flushed; folders with everything in them. A link
// anywhere fails with ENOTSUP ("cross-volume symlink moves are not supported"), and so does any
// other kind of item (a device, FIFO or socket); what was copied stays.
std::expected<void, int> copy_item_tree(int from_dir, const std::string& name, int to_dir, const std::string& to_name);

// Removes the item `name` in `dir`: a real folder with everything below it, anything else as a
// file; links are removed, never followed. Best effort.
void remove_item_tree(int dir, const std::string& name);

std::expected<void, int> relocate_path(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       const RenameSteps& steps = system_rename_steps());

}  // namespace zorvi::files
