/*
 * Holds the sentence saying that sign-in and connections are unavailable.
 */
#pragma once
#include <string_view>

namespace zorvi::accounts {
inline constexpr std::string_view kNotAvailable = "Sign-in and connections are not available in this build yet.";
}
