#pragma once
// Error texts name the argument they refuse, but never echo more than a short piece of it: a
// page could otherwise send megabytes and have them copied into every reply and log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::platform {

inline constexpr std::size_t kMaxQuotedChars = 200;

// At most kMaxQuotedChars characters of `text` (cut at a UTF-8 character boundary), followed by
// "..." when something was left out.
std::string quoted_excerpt(std::string_view text, std::size_t max_chars = kMaxQuotedChars);

}  // namespace zorvi::platform
