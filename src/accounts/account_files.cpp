#include "accounts/account_files.h"

#include <system_error>

#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/utf8.h"
#include "platform/xdg_paths.h"

namespace zorvi::accounts {

namespace fs = std::filesystem;

std::optional<fs::path> default_account_folder() {
  // The roaming data folder's rule, with the fixed name in place of the application identifier.
  platform::XdgPathService paths{std::string(kAccountFolderName)};
  auto dir = paths.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<fs::path> AccountFiles::app_folder_path(std::string_view name) const {
  if (!folder_) return std::nullopt;
  return *folder_ / name;
}

std::optional<std::string> AccountFiles::read_stored_email() const {
  auto path = app_folder_path(kEmailFile);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void AccountFiles::write_stored_email(std::string_view address) const { write_private(kEmailFile, address); }

void AccountFiles::delete_stored_email() const {
  if (auto path = app_folder_path(kEmailFile)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

std::optional<base::Json> AccountFiles::read_profile_cache(std::string_view uid) const {
  if (uid.empty()) return std::nullopt;
  auto path = app_folder_path(kProfileFile);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  base::Json value = base::Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto owner = value.find("ownerUid");
  if (owner == value.end() || !owner->is_string() || owner->get_ref<const std::string&>() != uid) return std::nullopt;
  return value;
}

void AccountFiles::write_profile_cache(const base::Json& profile) const {
  write_private(kProfileFile, base::to_compact(profile));
}

void AccountFiles::delete_profile_cache() const {
  if (auto path = app_folder_path(kProfileFile)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

void AccountFiles::write_private(std::string_view name, std::string_view bytes) const {
  auto path = app_folder_path(name);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(*folder_, ec);

  // Created 0600 from the start, so the text is never readable by others, not even for a moment.
  // None of the account files reports a failed write: the file then keeps what it held.
  (void)base::replace_file(*path, bytes, {.new_file_mode = 0600, .keep_mode = false});
}

}  // namespace zorvi::accounts
