#pragma once
// Commits a finished temporary file onto its destination without ever losing the previous
// content: the old file is set aside under a backup name beside it, the temporary file is
// renamed onto the destination, and only then is the backup deleted. On a failed swap the old
// file is put back. The temporary file stays the caller's: it is never deleted here.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_replace.h"

namespace zorvi::files {

// The file-system steps, replaceable so that each can be made to fail. Each answers 0 or an errno.
struct ReplaceSteps {
  std::function<int(int dirfd, const char* name)> probe;  // metadata, following links
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename;
  std::function<int(int dirfd, const char* name)> remove;
};
const ReplaceSteps& system_replace_steps();

// "report.pdf" -> "report.zorvi-backup-<uuid>"; ".env" -> ".env.zorvi-backup-<uuid>".
std::string backup_name(std::string_view file_name, std::string_view uuid);

// The hidden temporary sibling "." + purpose + "-" + uuid + ".tmp".
using base::temporary_sibling_name;

// Both names are taken in their folders' descriptors; the temporary file must lie on the
// destination's file system (normally in its folder).
std::expected<void, std::error_code> replace_with_backup_at(int temp_dir, const std::string& temp_name, int dest_dir,
                                                            const std::string& dest_name,
                                                            const ReplaceSteps& steps = system_replace_steps());

// The swap as the commit step of base::commit_temporary, both names in one folder.
base::ReplaceMove backup_move(const ReplaceSteps& steps = system_replace_steps());

std::expected<void, std::error_code> replace_with_backup(const std::filesystem::path& temp,
                                                         const std::filesystem::path& destination,
                                                         const ReplaceSteps& steps = system_replace_steps());

}  // namespace zorvi::files
