#pragma once
#include <string_view>

namespace zorvi::meetings {
inline constexpr std::string_view kNotAvailable = "Meeting recording is not available in this build yet.";
}
