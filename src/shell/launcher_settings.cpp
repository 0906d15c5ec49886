/*
 * Locates, reads and writes the one-record JSON file that keeps the launcher's shortcut. Loading
 * resolves the path, reads a size-limited file and hands the text to the parser; saving resolves
 * the same path, creates the folder, serializes and then replaces the file. Loading folds every
 * failure into an empty optional, while saving returns a message naming the step that failed.
 */
#include "shell/launcher_settings.h"

#include "base/file_util.h"
#include "base/json.h"
#include "base/strcat.h"

namespace zorvi::shell {

std::expected<std::filesystem::path, std::string> launcher_settings_path(platform::App& app) {
  auto* paths = app.services().paths;
  if (!paths) return std::unexpected(base::fmt(kNoAppDataDir, "the path service is not available"));
  auto dir = paths->app_data_dir();
  if (!dir) return std::unexpected(base::fmt(kNoAppDataDir, dir.error()));
  return *dir / kLauncherSettingsFile;
}

// An object without the key gives an empty string, which is a valid answer and differs from no
// result. So {} yields "", while [] and {"shortcut": 5} yield nothing.
std::optional<std::string> parse_launcher_settings(std::string_view text) {
  // A repeated key is not one record; it reads as unusable, like any other malformed content.
  auto value = base::parse_strict(text, /*refuse_duplicate_keys=*/true);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("shortcut");
  if (it == value->end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::string, std::string> launcher_settings_bytes(std::string_view shortcut) {
  base::OrderedJson record = base::OrderedJson::object();
  record["shortcut"] = std::string(shortcut);
  auto bytes = base::to_pretty_checked(record);
  if (!bytes) return std::unexpected(base::fmt(kSerializeLauncherSettings, bytes.error()));
  return bytes;
}

std::optional<std::string> load_launcher_shortcut(platform::App& app) {
  auto path = launcher_settings_path(app);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path, base::kSettingsFileLimit);
  if (!text) return std::nullopt;
  return parse_launcher_settings(*text);
}

// The bytes are built before the file is touched, so a serialization failure leaves the previous
// settings in place. The folder comes first because the replacement needs a parent to write into.
std::expected<void, std::string> save_launcher_settings(platform::App& app, std::string_view shortcut) {
  auto path = launcher_settings_path(app);
  if (!path) return std::unexpected(path.error());
  if (auto made = base::ensure_directories(path->parent_path()); !made)
    return std::unexpected(base::fmt(kMkdirAppData, made.error()));
  auto bytes = launcher_settings_bytes(shortcut);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = base::atomic_replace(*path, *bytes); !written)
    return std::unexpected(base::fmt(kWriteLauncherSettings, written.error()));
  return {};
}

}  // namespace zorvi::shell
