/*
 * Resolves a requested path on the disk, picks the grant that covers it and opens the item through
 * that grant's folder. authorize_path compares the resolved path with the roots that still pass
 * current_grant_root and returns the innermost root plus the path relative to it. The open methods
 * then start from a newly opened and checked root descriptor, so a root swapped after
 * authorization is refused. The result points into the caller's grant vector, which must stay
 * alive and unchanged while the result is used.
 */
#include "files/path_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include "base/file_util.h"
#include "files/path_text.h"

namespace zorvi::files {

namespace {

// Climbs to the nearest existing item, makes that canonical and appends the missing names. If /a/l
// links to /x and /x/new does not exist, /a/l/new becomes /x/new, so the grant check sees where a
// new file would really land.
FileResult<std::string> resolve_full(std::string_view absolute_path) {
  // "." and ".." are folded on the text first, as the front end means them.
  std::string current = lexically_folded(absolute_path);
  std::vector<std::string> missing;
  std::string existing;
  while (true) {
    struct stat st{};
    // stat follows links, so it fails for a dangling link too; the lstat below tells that case
    // from a name that is absent.
    if (::stat(current.c_str(), &st) == 0) {
      auto canon = base::canonical_existing(current);
      if (!canon) return file_error(code::kPathUnavailable, message::kCouldNotResolve);
      existing = std::move(*canon);
      break;
    }
    auto names = path_components(current);
    if (::lstat(current.c_str(), &st) == 0 && !names.empty()) {
      // A link whose target is missing is an existing item: nothing may be created through it.
      std::string name(names.back());
      names.pop_back();
      auto parent = base::canonical_existing(join_components(names));
      if (!parent) return file_error(code::kPathUnavailable, message::kCouldNotResolve);
      // The link keeps its own name below its parent's canonical path, so it is judged by where it
      // lies, not by where it points.
      existing = join_path(*parent, name);
      break;
    }
    if (names.empty()) return file_error(code::kInvalidPath, message::kCouldNotResolve);
    missing.emplace_back(names.back());
    names.pop_back();
    current = join_components(names);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // These names are added after resolution, so a ".." or a slash here would move the path away
    // from what was resolved.
    if (it->empty() || *it == "." || *it == ".." || it->find('/') != std::string::npos)
      return file_error(code::kInvalidPath, message::kInvalidComponent);
    existing = join_path(existing, *it);
  }
  return existing;
}

}  // namespace

// Full mode follows a final link; otherwise only the parent is resolved and the last name is kept,
// so the request addresses the link itself. With /a/l linking to /x, the results are /x and /a/l.
FileResult<std::string> resolve_request_path(std::string_view request_path, ResolveMode mode) {
  if (request_path.empty() || request_path.front() != '/')
    return file_error(code::kInvalidPath, message::kAbsolutePathRequired);
  // System calls stop at the first NUL, so they would act on a shorter path than the one compared
  // with the grants.
  if (request_path.find('\0') != std::string_view::npos) return file_error(code::kInvalidPath, message::kPathInvalid);
  if (mode == ResolveMode::Full) return resolve_full(request_path);

  auto names = path_components(request_path);
  if (names.empty()) return file_error(code::kInvalidPath, message::kNoParent);
  std::string_view name = names.back();
  if (name == "..") return file_error(code::kInvalidPath, message::kNoFinalComponent);
  names.pop_back();
  auto parent = resolve_full(join_components(names));
  if (!parent) return parent;
  return join_path(*parent, name);
}

FileResult<AuthorizedPath> authorize_path(const std::vector<FileGrant>& grants, std::string_view request_path,
                                          Access access, ResolveMode mode, const ProtectedFolders& protected_folders) {
  if (request_path.empty() || request_path.size() > kMaxRequestPath)
    return file_error(code::kInvalidPath, message::kValidPathRequired);
  auto resolved = resolve_request_path(request_path, mode);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const FileGrant* best = nullptr;
  std::string best_root;
  std::size_t best_count = 0;
  for (const auto& grant : grants) {
    // Each grant is checked against the disk on every request; one whose folder is gone or
    // replaced is passed over.
    auto root = current_grant_root(grant, protected_folders);
    if (!root || !path_within(*resolved, *root)) continue;
    std::size_t count = path_components(*root).size() + 1;
    // Roots that hold the same path are nested, so more components means further in: /home/u/a
    // counts 4 and beats /home/u with 3, whatever their order in the list. On a tie the first
    // grant stays.
    if (!best || count > best_count) {
      best = &grant;
      best_root = std::move(*root);
      best_count = count;
    }
  }
  if (!best) return file_error(code::kPathOutsideGrants, message::kOutsideGrants);
  // Only the innermost grant counts: an outer writable grant does not open a read-only one.
  if (access == Access::Write && !best->write) return file_error(code::kGrantReadOnly, message::kGrantReadOnly);
  AuthorizedPath out;
  // Must run before the two moves below empty the strings it reads.
  out.relative = relative_below(*resolved, best_root);
  out.path = std::move(*resolved);
  out.grant = best;
  out.root = std::move(best_root);
  return out;
}

// The error is an errno value, either from checking the root again or from opening the item
// beneath it.
std::expected<UniqueFd, int> AuthorizedPath::open(int flags) const {
  auto root_fd = open_grant_root(*grant, root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return open_beneath(root_fd->get(), relative, flags);
}

std::expected<ParentHandle, int> AuthorizedPath::open_parent() const {
  auto root_fd = open_grant_root(*grant, root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return open_parent_beneath(root_fd->get(), relative);
}

// True when the item is a granted folder or has one somewhere below it. It climbs from each
// granted root and compares device and inode, so the answer does not depend on how paths are
// spelled.
bool holds_granted_root(const std::vector<FileGrant>& grants, const AuthorizedPath& item,
                        const ProtectedFolders& protected_folders) {
  auto parent = item.open_parent();
  if (!parent || parent->name.empty()) return false;
  struct stat st{};
  // The final name is not followed, so a link to a folder is not a folder here and holds no root.
  if (::fstatat(parent->directory.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return false;
  const FileIdentity folder = identity_of(st);
  for (const auto& grant : grants) {
    auto root = current_grant_root(grant, protected_folders);
    if (!root) continue;
    auto opened = open_grant_root(grant, *root);
    if (!opened) continue;
    // Up through ".." to the top: the item is one of the folders on the way when it holds the root.
    UniqueFd current = std::move(*opened);
    struct stat at{};
    if (::fstat(current.get(), &at) != 0) continue;
    // A path holds at most PATH_MAX / 2 folders; the top is its own "..".
    for (int level = 0; level < PATH_MAX / 2; ++level) {
      // Tested before the first step up, so an item that is itself a granted root counts.
      if (identity_of(at) == folder) return true;
      UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above{};
      // Reaching the top or failing to go up ends the climb for this grant only; the next grant is
      // still tried.
      if (!up || ::fstat(up.get(), &above) != 0 || identity_of(above) == identity_of(at)) break;
      current = std::move(up);
      at = above;
    }
  }
  return false;
}

}  // namespace zorvi::files
