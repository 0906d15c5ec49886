#pragma once
// What the grant commands do to the grant list, with the list's lock already held by the caller.
// Every change is saved as a copy first; memory follows only a successful save.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/grant_store.h"

namespace zorvi::files {

inline constexpr std::string_view kFolderPickerTitle = "Choose a folder Zorvi can access";
inline constexpr std::string_view kPickerClosed = "The folder picker closed unexpectedly.";
inline constexpr std::string_view kOnlyLocalFolders = "Only local filesystem folders can be granted.";
inline constexpr std::string_view kSelectedFolderUnavailable = "The selected folder is unavailable.";
inline constexpr std::string_view kSelectedNotAFolder = "The selected path is not a folder.";
inline constexpr std::string_view kTooManyGrants = "Zorvi supports up to {} folder grants on one installation.";
inline constexpr std::string_view kOwnDataFolder = "Folders that hold Zorvi's own data cannot be granted.";
inline constexpr std::string_view kGrantNotFound = "The folder grant was not found.";
inline constexpr std::string_view kGrantPathNotText = "path contains invalid UTF-8 characters";

struct PickedFolder {
  std::string path;  // canonical
  FileIdentity identity;
};

// The dialog's answer (a path, or a file URL in text form) as a folder that may be granted.
std::expected<PickedFolder, std::string> examine_picked_folder(const std::filesystem::path& answer,
                                                               const ProtectedFolders& protected_folders);

// The grant for the folder: an existing one unchanged (nothing saved), or a new read-only grant
// appended and saved.
std::expected<FileGrant, std::string> add_grant(GrantStore& store, const PickedFolder& folder,
                                                const std::filesystem::path& store_file,
                                                const ProtectedFolders& protected_folders, std::uint64_t now_ms);

std::expected<FileGrant, std::string> set_grant_write(GrantStore& store, std::string_view grant_id, bool write,
                                                      const std::filesystem::path& store_file);

// True when a grant was removed and the store saved; false when none has the id.
std::expected<bool, std::string> remove_grant(GrantStore& store, std::string_view grant_id,
                                              const std::filesystem::path& store_file);

bool has_grant(const GrantStore& store, std::string_view grant_id);

// A grant as the commands answer it; fails when its path is not text.
std::expected<platform::OrderedJson, std::string> grant_reply(const FileGrant& grant);

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point now);

}  // namespace zorvi::files
