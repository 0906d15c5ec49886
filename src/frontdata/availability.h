/*
 * Supplies one compile-time message saying that certain storage features are unavailable.
 */
#pragma once
#include <string_view>

namespace zorvi::frontdata {
inline constexpr std::string_view kNotAvailable =
    "Artefacts, snapshots and inactive storage are not available in this build yet.";
}
