#pragma once
// The two files that remember the signed-in user between runs: "email" and "profile.json", in
// the account folder. None of these fail visibly: a read gives nothing, a write may not happen.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvi::accounts {

inline constexpr std::string_view kAccountFolderName = "ai.kandro.desktop";
inline constexpr std::string_view kEmailFile = "email";
inline constexpr std::string_view kProfileFile = "profile.json";

// $XDG_CONFIG_HOME/ai.kandro.desktop (the roaming data folder); nothing without a home folder.
std::optional<std::filesystem::path> default_account_folder();

class AccountFiles {
 public:
  explicit AccountFiles(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  std::optional<std::filesystem::path> app_folder_path(std::string_view name) const;

  std::optional<std::string> read_stored_email() const;
  void write_stored_email(std::string_view address) const;
  void delete_stored_email() const;

  // The profile only when its "ownerUid" is `uid` (which must not be empty).
  std::optional<base::Json> read_profile_cache(std::string_view uid) const;
  void write_profile_cache(const base::Json& profile) const;
  void delete_profile_cache() const;

 private:
  // Replaces the file, readable by the user alone: these files say who is signed in.
  void write_private(std::string_view name, std::string_view bytes) const;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace zorvi::accounts
