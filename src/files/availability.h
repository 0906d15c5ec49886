/*
 * Supplies one fixed message saying this build lacks local file access.
 */
#pragma once
#include <string_view>

namespace zorvi::files {
inline constexpr std::string_view kNotAvailable = "Local file access is not available in this build yet.";
}
