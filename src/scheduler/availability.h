#pragma once
#include <string_view>

namespace zorvi::scheduler {
inline constexpr std::string_view kNotAvailable = "Scheduled tasks are not available in this build yet.";
}
