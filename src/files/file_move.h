#pragma once
// Renaming or moving an item within the write-enabled grants; a destination that is replaced
// goes to the restorable trash first.
#include <string_view>
#include <vector>

#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"
#include "files/restorable_trash.h"

namespace zorvi::files {

namespace message {
inline constexpr std::string_view kRootNotMovable = "A granted root cannot be moved.";
inline constexpr std::string_view kRootNotReplaceable = "A granted root cannot be replaced.";
inline constexpr std::string_view kSourceMissing = "The source does not exist.";
inline constexpr std::string_view kCouldNotMove = "Could not move the item.";
}  // namespace message

FileResult<FileJson> files_move(const TrashContext& trash, const std::vector<FileGrant>& grants, MoveInput input,
                                const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
