/*
 * Checks a picked folder and edits the list of grants. Each change is made on a copy of the store,
 * saved to the file, and only then moved into memory, so a failed save leaves the list in memory
 * as it was. The functions take no lock themselves; callers must keep others from using the store
 * meanwhile.
 */
#include "files/grant_operations.h"

#include <sys/stat.h>

#include "base/file_util.h"
#include "base/strcat.h"
#include "base/url.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "base/crypto.h"

namespace zorvi::files {

std::expected<PickedFolder, std::string> examine_picked_folder(const std::filesystem::path& answer,
                                                               const ProtectedFolders& protected_folders) {
  std::string text = answer.string();
  if (text.empty() || text.front() != '/') {
    // Not a local path: a file URL names one, any other address does not.
    auto url = base::Url::parse(text);
    // Text that is neither an absolute path nor a URL, such as a relative path, ends here.
    if (!url) return std::unexpected(std::string(kSelectedFolderUnavailable));
    if (url->scheme() != "file" || (!url->host().empty() && url->host() != "localhost"))
      return std::unexpected(std::string(kOnlyLocalFolders));
    // "/srv/a%20b" becomes "/srv/a b". Decoding can also yield a zero byte from "%00", which would
    // cut the path short in system calls, so the check follows it.
    text = base::percent_decode(url->path());
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
      return std::unexpected(std::string(kOnlyLocalFolders));
  }
  auto canon = base::canonical_existing(text);
  if (!canon) return std::unexpected(std::string(kSelectedFolderUnavailable));
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kSelectedNotAFolder));
  // Tested on the canonical path, not on the text the dialog gave.
  if (protected_folders.overlaps(*canon)) return std::unexpected(std::string(kOwnDataFolder));
  // The identity comes from the same `stat` that showed a folder, so both describe one object.
  return PickedFolder{std::move(*canon), identity_of(st)};
}

std::expected<FileGrant, std::string> add_grant(GrantStore& store, const PickedFolder& folder,
                                                const std::filesystem::path& store_file,
                                                const ProtectedFolders& protected_folders, std::uint64_t now_ms) {
  // A folder already granted returns its existing grant, write flag included. This comes before
  // the limit, so it works even when the list is full.
  for (const auto& grant : store.grants) {
    auto root = current_grant_root(grant, protected_folders);
    if (root && *root == folder.path) return grant;
  }
  if (store.grants.size() >= kMaxGrants) return std::unexpected(base::fmt(kTooManyGrants, kMaxGrants));
  FileGrant grant;
  grant.id = base::uuid_v4();
  grant.path = folder.path;
  grant.display_name = grant_display_name(folder.path);
  // A new grant is read-only until `set_grant_write` changes it.
  grant.write = false;
  grant.created_at = now_ms;
  grant.identity = folder.identity;
  GrantStore next = store;
  next.grants.push_back(grant);
  if (auto saved = save_grant_store(store_file, next); !saved) return std::unexpected(std::move(saved.error().message));
  store = std::move(next);
  return grant;
}

std::expected<FileGrant, std::string> set_grant_write(GrantStore& store, std::string_view grant_id, bool write,
                                                      const std::filesystem::path& store_file) {
  auto it = std::find_if(store.grants.begin(), store.grants.end(), [&](const FileGrant& g) { return g.id == grant_id; });
  if (it == store.grants.end()) return std::unexpected(std::string(kGrantNotFound));
  GrantStore next = store;
  // The iterator points into `store`, so its position is used to find the same grant in the copy.
  auto& changed = next.grants[static_cast<std::size_t>(it - store.grants.begin())];
  changed.write = write;
  // Copied now, because `next` is moved from before the return.
  FileGrant result = changed;
  if (auto saved = save_grant_store(store_file, next); !saved) return std::unexpected(std::move(saved.error().message));
  store = std::move(next);
  return result;
}

std::expected<bool, std::string> remove_grant(GrantStore& store, std::string_view grant_id,
                                              const std::filesystem::path& store_file) {
  GrantStore next = store;
  auto removed = std::erase_if(next.grants, [&](const FileGrant& g) { return g.id == grant_id; });
  // An unknown ID is no error, and the file is not rewritten.
  if (removed == 0) return false;
  if (auto saved = save_grant_store(store_file, next); !saved) return std::unexpected(std::move(saved.error().message));
  store = std::move(next);
  return true;
}

bool has_grant(const GrantStore& store, std::string_view grant_id) {
  return std::any_of(store.grants.begin(), store.grants.end(), [&](const FileGrant& g) { return g.id == grant_id; });
}

// Both fields must be valid UTF-8 before they go into JSON. The check comes after any change, so a
// failure here does not undo a saved grant.
std::expected<platform::OrderedJson, std::string> grant_reply(const FileGrant& grant) {
  if (!base::is_valid_utf8(grant.path) || !base::is_valid_utf8(grant.id))
    return std::unexpected(std::string(kGrantPathNotText));
  return grant.to_json();
}

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace zorvi::files
