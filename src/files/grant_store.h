#pragma once
// Folder grants, their store file app-file-grants.v1.json and the folders no grant may reach.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/beneath.h"
#include "files/file_command_error.h"
#include "platform/json.h"

namespace zorvi::files {

inline constexpr std::string_view kGrantStoreFileName = "app-file-grants.v1.json";
inline constexpr std::size_t kMaxGrants = 128;

struct FileGrant {
  std::string id;
  std::string path;  // canonical
  std::string display_name;
  bool write = false;
  std::uint64_t created_at = 0;  // ms since the Unix epoch
  // The folder the user granted, as it was when granted or loaded: a folder later swapped in
  // under the same path is not that folder.
  FileIdentity identity;

  platform::OrderedJson to_json() const;  // id, path, displayName, write, createdAt
};

struct GrantStore {
  std::uint32_t version = 1;
  std::vector<FileGrant> grants;
};

// The application's own folders (data, local data, cache), canonical. No grant may contain one
// or lie inside one.
struct ProtectedFolders {
  std::vector<std::string> paths;
  bool overlaps(std::string_view canonical_path) const;
};

// The canonical form of a folder path that may not exist yet: the existing part resolved, the
// rest appended.
std::string canonical_or_planned(const std::filesystem::path& folder);

std::string grant_display_name(std::string_view folder_path);

// The grant's folder as it stands now, when it is still the granted folder: not gone, not a
// link, the same device and inode, and clear of the application's folders.
std::optional<std::string> current_grant_root(const FileGrant& grant, const ProtectedFolders& protected_folders);

// The granted folder opened by descriptor at `canonical_root`, after the same identity check.
std::expected<UniqueFd, int> open_grant_root(const FileGrant& grant, const std::string& canonical_root);

// Reading: one strict JSON object; nullopt when the text breaks any rule.
std::optional<GrantStore> parse_grant_store(std::string_view text);
std::expected<std::string, std::string> encode_grant_store(const GrantStore& store);

// The stored grants that still stand, in file order, at most kMaxGrants. Never fails.
GrantStore load_grant_store(const std::filesystem::path& store_file, const ProtectedFolders& protected_folders);

// Temporary sibling, flush, backup-safe commit. FILE_IO_ERROR with the save sentences.
FileResult<void> save_grant_store(const std::filesystem::path& store_file, const GrantStore& store);

namespace message {
inline constexpr std::string_view kStoreNoParent = "Grant store has no parent directory.";
inline constexpr std::string_view kStorePrepare = "Could not prepare the grant store.";
inline constexpr std::string_view kStoreEncode = "Could not encode the grant store.";
inline constexpr std::string_view kStoreCreate = "Could not create the grant store.";
inline constexpr std::string_view kStorePersist = "Could not persist the grant store.";
inline constexpr std::string_view kStoreCommit = "Could not commit the grant store.";
}  // namespace message

}  // namespace zorvi::files
