#pragma once
// launcher-settings.json in the application-data folder: {"shortcut": "<text>"}.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace zorvi::shell {

inline constexpr std::string_view kLauncherSettingsFile = "launcher-settings.json";
inline constexpr std::string_view kNoAppDataDir = "no app data dir: {}";
inline constexpr std::string_view kMkdirAppData = "mkdir app data: {}";
inline constexpr std::string_view kSerializeLauncherSettings = "serialize launcher settings: {}";
inline constexpr std::string_view kWriteLauncherSettings = "write launcher-settings.json: {}";

std::expected<std::filesystem::path, std::string> launcher_settings_path(platform::App& app);

// The stored shortcut ("" when the key is absent); nothing when the content is not that record.
std::optional<std::string> parse_launcher_settings(std::string_view text);

// The file's bytes for a shortcut: two-space indentation, no newline at the end.
std::expected<std::string, std::string> launcher_settings_bytes(std::string_view shortcut);

// The stored shortcut; nothing when the folder, the file or its content is unusable.
std::optional<std::string> load_launcher_shortcut(platform::App& app);

// Replaces the file through a temporary sibling, so a failed write never leaves half a file.
std::expected<void, std::string> save_launcher_settings(platform::App& app, std::string_view shortcut);

}  // namespace zorvi::shell
