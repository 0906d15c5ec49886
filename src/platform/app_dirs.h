#pragma once
// The application's own folders as the modules' set-up needs them; a failure is the text the
// process ends with.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace zorvi::platform {

inline constexpr std::string_view kNoAppDataDirFatal = "no app data dir: {}";
// The fatal line is the bare sentence; the cause goes on a diagnostic line before it.
inline constexpr std::string_view kNoLocalAppDataDirFatal = "no local app data dir";
inline constexpr std::string_view kNoLocalAppDataDir = "no local app data dir: {}";

std::expected<std::filesystem::path, std::string> app_data_dir(App& app);
std::expected<std::filesystem::path, std::string> app_local_data_dir(App& app);

}  // namespace zorvi::platform
