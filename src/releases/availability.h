/*
 * Holds the fixed text saying that release channels are not available.
 */
#pragma once
#include <string_view>

namespace zorvi::releases {
inline constexpr std::string_view kNotAvailable = "Release channels are not available in this build yet.";
}
