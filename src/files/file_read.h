#pragma once
// The read-only operations on single items: stat, a text window of a file, the granted roots.
#include <vector>

#include "files/file_command_input.h"
#include "files/grant_store.h"

namespace zorvi::files {

inline constexpr std::uint64_t kMaxReadBytes = 262'144;

FileResult<FileJson> stat_file(const std::vector<FileGrant>& grants, const PathInput& input,
                               const ProtectedFolders& protected_folders);
FileResult<FileJson> read_file_window(const std::vector<FileGrant>& grants, const ReadInput& input,
                                      const ProtectedFolders& protected_folders);
FileJson list_roots(const std::vector<FileGrant>& grants);

}  // namespace zorvi::files
