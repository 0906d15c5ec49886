#pragma once
// Turns a path the front end sent into a resolved path inside a folder grant, with the access
// the operation needs. Operations then act through descriptors below the grant's root (see
// AuthorizedPath::open), never on the path text again.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "files/beneath.h"
#include "files/file_command_error.h"
#include "files/grant_store.h"

namespace zorvi::files {

inline constexpr std::size_t kMaxRequestPath = 4096;

// Full: every existing component is resolved, links included. Leaf: only the parent is; the
// final name stays as written, so an operation on an entry acts on a link itself.
enum class ResolveMode { Full, Leaf };
enum class Access { Read, Write };

struct AuthorizedPath {
  std::string path;      // canonical existing part + missing names
  const FileGrant* grant = nullptr;  // valid while the caller holds the grant list
  std::string root;      // the grant's folder as it stood at the check
  std::string relative;  // `path` below `root`; "" for the root itself

  // The item opened below the grant's root (the root re-checked by device and inode); errno.
  std::expected<UniqueFd, int> open(int flags) const;
  // Its folder opened below the root, and its name there.
  std::expected<ParentHandle, int> open_parent() const;
};

FileResult<std::string> resolve_request_path(std::string_view request_path, ResolveMode mode);

// True when the item at `item` is a real folder (not a link) that holds the root of a grant,
// judged by device and inode from each grant's root upwards, never by the path text.
bool holds_granted_root(const std::vector<FileGrant>& grants, const AuthorizedPath& item,
                        const ProtectedFolders& protected_folders);

FileResult<AuthorizedPath> authorize_path(const std::vector<FileGrant>& grants, std::string_view request_path,
                                          Access access, ResolveMode mode, const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
