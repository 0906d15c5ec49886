#pragma once
// UUIDs as the front end may write them: 32 hex digits, hyphenated, in braces, or after
// "urn:uuid:"; digits of either case.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvi::files {

using UuidBytes = std::array<std::uint8_t, 16>;

std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace zorvi::files
