/*
 * Moves one item by authorizing both paths, testing source and destination, and then renaming once
 * between two open parent folders. The tests come first, so a refusal by them leaves both items
 * where they were; sending the old destination to the trash is the first change made. The token
 * from that step serves twice: it brings the old item back when the rename fails, and it goes to
 * the caller as `undoToken` when the rename succeeds.
 */
#include "files/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/utf8.h"
#include "files/file_write.h"
#include "files/path_authorization.h"
#include "files/path_text.h"

namespace zorvi::files {

FileResult<FileJson> files_move(const TrashContext& trash, const std::vector<FileGrant>& grants, MoveInput input,
                                const ProtectedFolders& protected_folders) {
  auto source = authorize_path(grants, input.source_path, Access::Write, ResolveMode::Leaf, protected_folders);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = authorize_path(grants, input.destination_path, Access::Write, ResolveMode::Leaf, protected_folders);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Either test alone marks the source as the grant's own folder: the same components as the
  // grant's path, or nothing left below the grant.
  if (path_components(source->path) == path_components(source->grant->path) || source->relative.empty())
    return file_error(code::kRootMutationDenied, message::kRootNotMovable);
  // A granted root as the destination exists; with overwrite it would go to the trash in favour
  // of the moved item.
  if (destination->relative.empty()) {
    if (!input.overwrite) return file_error(code::kAlreadyExists, message::kDestinationExists);
    if (holds_granted_root(grants, *destination, protected_folders))
      return file_error(code::kRootMutationDenied, message::kHoldsGrantedFolder);
    return file_error(code::kRootMutationDenied, message::kRootNotReplaceable);
  }
  if (!base::is_valid_utf8(source->path) || !base::is_valid_utf8(destination->path))
    return file_error(code::kInvalidPath, message::kPathNotText);

  auto from = source->open_parent();
  struct stat st{};
  // The lookup doesn't follow links, so a symlink whose target is gone still counts as an existing
  // source here.
  if (!from || ::fstatat(from->directory.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return file_error(code::kNotFound, message::kSourceMissing);
  if (holds_granted_root(grants, *source, protected_folders))
    return file_error(code::kRootMutationDenied, message::kHoldsGrantedFolder);
  auto to = destination->open_parent();
  if (!to) return file_error(code::kParentNotFound, message::kParentMissing);

  // Stays null when nothing is replaced, and `undoToken` is then null in the result.
  FileJson token = nullptr;
  // A failed lookup counts as a free name; the rename below has the last word on that.
  if (::fstatat(to->directory.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!input.overwrite) return file_error(code::kAlreadyExists, message::kDestinationExists);
    if (holds_granted_root(grants, *destination, protected_folders))
      return file_error(code::kRootMutationDenied, message::kHoldsGrantedFolder);
    auto trashed = move_to_restorable_trash(trash, *destination);
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    token = std::move(*trashed);
  }

  // Never replaces: whatever took the destination since the check above is kept.
  if (int e = trash.steps->rename(from->directory.get(), from->name.c_str(), to->directory.get(), to->name.c_str())) {
    // Only a string token means something went to the trash. The outcome of putting it back is
    // dropped, because the caller is told why the rename failed, from the `e` saved before this
    // call.
    if (token.is_string()) (void)restore_from_trash(trash, grants, token.get<std::string>(), protected_folders);
    if (e == EEXIST) return file_error(code::kAlreadyExists, message::kDestinationExists);
    return file_error(code::kFileIoError, message::kCouldNotMove);
  }
  FileJson out = FileJson::object();
  out["destinationPath"] = destination->path;
  out["sourcePath"] = source->path;
  out["undoToken"] = std::move(token);
  return out;
}

}  // namespace zorvi::files
