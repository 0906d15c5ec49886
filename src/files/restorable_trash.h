#pragma once
// Deletes that can be undone: the item moves into a token folder of the application's trash
// beside a manifest that says where it came from; undo with the token moves it back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"
#include "files/path_authorization.h"
#include "files/relocate.h"

namespace zorvi::files {

inline constexpr std::string_view kManifestFileName = "manifest.json";
// The trashed name of an item that is itself called manifest.json.
inline constexpr std::string_view kManifestClashSuffix = ".item";

namespace code {
inline constexpr std::string_view kGrantUnavailable = "GRANT_UNAVAILABLE";
inline constexpr std::string_view kRootMutationDenied = "ROOT_MUTATION_DENIED";
inline constexpr std::string_view kDirectoryNotEmpty = "DIRECTORY_NOT_EMPTY";
inline constexpr std::string_view kInvalidUndoToken = "INVALID_UNDO_TOKEN";
inline constexpr std::string_view kUndoNotFound = "UNDO_NOT_FOUND";
inline constexpr std::string_view kUndoCorrupt = "UNDO_CORRUPT";
}  // namespace code

namespace message {
inline constexpr std::string_view kTrashPrepare = "Could not prepare the restorable trash.";
inline constexpr std::string_view kItemNoParent = "The item has no parent directory.";
inline constexpr std::string_view kTrashStage = "Could not stage the item for restorable trash; nothing was deleted.";
inline constexpr std::string_view kTrashMove =
    "Could not move the item to restorable trash; the operation was rolled back.";
inline constexpr std::string_view kManifestEncode = "Could not record the undo manifest.";
inline constexpr std::string_view kManifestWrite = "Could not record the undo manifest; delete was rolled back.";
inline constexpr std::string_view kGrantUnavailable = "The matching grant is unavailable.";
inline constexpr std::string_view kRootNotDeletable = "A granted root cannot be deleted.";
// Deleting, moving or replacing the item would carry another grant's folder along with it.
inline constexpr std::string_view kHoldsGrantedFolder = "A granted folder is inside this item.";
inline constexpr std::string_view kPathMissing = "The path does not exist.";
inline constexpr std::string_view kDirectoryNotEmpty = "Set recursive to delete a non-empty directory.";
inline constexpr std::string_view kUndoTokenInvalid = "The undo token is invalid.";
inline constexpr std::string_view kUndoNotFound = "The undo token was not found or was already used.";
inline constexpr std::string_view kUndoCorrupt = "The undo record is corrupt.";
inline constexpr std::string_view kUndoInvalid = "The undo record is invalid.";
inline constexpr std::string_view kOriginalOccupied = "The original path is occupied.";
inline constexpr std::string_view kCouldNotRestore = "Could not restore the item.";
}  // namespace message

struct TrashManifest {
  std::uint64_t version = 1;
  std::string token;
  std::string original_path;
  std::string trashed_path;
  std::uint64_t created_at = 0;  // ms since the Unix epoch
};

// The two-space pretty form without a final newline; nullopt when a path is not UTF-8 text.
std::optional<std::string> encode_trash_manifest(const TrashManifest& manifest);
// nullopt when the text breaks the reading rules (the record is corrupt).
std::optional<TrashManifest> parse_trash_manifest(std::string_view text);

// What the trash needs besides the paths: the rename (replaceable in tests) and the clock.
struct TrashContext {
  std::filesystem::path trash_dir;
  const RenameSteps* steps = &system_rename_steps();
  base::Clock* clock = &base::SystemClock::instance();
};

// The item at an authorised path into a new token folder; the token, or why nothing changed.
FileResult<std::string> move_to_restorable_trash(const TrashContext& trash, const AuthorizedPath& item);

FileResult<FileJson> restore_from_trash(const TrashContext& trash, const std::vector<FileGrant>& grants,
                                        std::string_view token, const ProtectedFolders& protected_folders);

FileResult<FileJson> files_delete(const TrashContext& trash, const std::vector<FileGrant>& grants, DeleteInput input,
                                  const ProtectedFolders& protected_folders);

FileResult<FileJson> run_undo_command(const TrashContext& trash, const std::vector<FileGrant>& grants,
                                      FileResult<UndoInput> input, const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
