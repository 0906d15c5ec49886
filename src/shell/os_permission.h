#pragma once
// The operating-system privacy permissions the front end may ask about.
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::shell {

enum class OsPermission { Accessibility, ScreenRecording, FullDiskAccess };

inline constexpr std::string_view kUnknownPermission = "unknown permission key: {}";

// Whole-text, case-sensitive: "accessibility", "screen_recording", "full_disk_access".
std::expected<OsPermission, std::string> parse_os_permission(std::string_view text);

}  // namespace zorvi::shell
