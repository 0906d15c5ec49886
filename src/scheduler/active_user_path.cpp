#include "scheduler/active_user_path.h"

#include "base/file_util.h"
#include "base/utf8.h"

namespace zorvi::scheduler {

std::optional<std::string> read_active_user(const std::filesystem::path& path) {
  auto text = base::read_file_if_exists(path, base::kSettingsFileLimit);
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  std::string_view user = base::trim_unicode_whitespace(**text);
  if (user.empty()) return std::nullopt;
  return std::string(user);
}

std::expected<void, std::string> write_active_user(const std::filesystem::path& path, std::string_view user_id) {
  if (auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = base::ensure_directories(folder); !made) return made;
  }
  return base::atomic_replace(path, user_id);
}

}  // namespace zorvi::scheduler
