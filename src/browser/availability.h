/*
 * Holds the message for builds in which the agent browser is unavailable.
 */
#pragma once
#include <string_view>

namespace zorvi::browser {
inline constexpr std::string_view kNotAvailable = "The agent browser is not available in this build yet.";
}
