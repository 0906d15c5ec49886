#pragma once
// Records that refuse a repeat of one of their own keys at the top level, while repeats inside
// other members are tolerated. A repeat anywhere is refused by parse_strict (base/json.h).
#include <optional>
#include <span>
#include <string_view>

namespace zorvi::base {

// Whether the top-level object of `text` holds one of `keys` twice; false for any other value;
// nullopt when `text` is not exactly one JSON value.
std::optional<bool> repeats_top_level_key(std::string_view text, std::span<const std::string_view> keys);

}  // namespace zorvi::base
