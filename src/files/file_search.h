#pragma once
// Search by name and by text content under one granted folder or all of them, within fixed
// limits, sorted by path and paged with offset cursors.
#include <cstdint>
#include <vector>

#include "files/directory_listing.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"

namespace zorvi::files {

inline constexpr std::uint64_t kMaxSearchLimit = 100;
inline constexpr std::uint64_t kMaxSearchDepth = 16;
inline constexpr std::uint64_t kMaxSearchVisits = 20'000;
inline constexpr std::uint64_t kMaxContentFileBytes = 262'144;
inline constexpr std::uint64_t kContentBudgetBytes = 8'388'608;

FileResult<FileJson> search_files(const std::vector<FileGrant>& grants, const SearchInput& input,
                                  const CancelFlag* cancel, const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
