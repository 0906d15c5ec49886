#pragma once
// JSON values, the file form they are written in, and a strict reader.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

using Json = nlohmann::json;                // free-form objects, keys sorted
using OrderedJson = nlohmann::ordered_json;  // records whose keys keep their declared order

// The file form: two-space indentation, ": " after keys, no newline after the last bracket.
// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const Json& value);

// The reply form: no white space at all. Invalid UTF-8 is replaced as in to_pretty.
std::string to_compact(const OrderedJson& value);
// The same text appended to `out`, without a string of its own.
void append_compact(std::string& out, const OrderedJson& value);
std::string to_compact(const Json& value);

// Like to_pretty, but a string that is not valid UTF-8 fails instead of being repaired.
std::expected<std::string, std::string> to_pretty_checked(const OrderedJson& value);

// Nesting deeper than this is refused by parse_strict, so later recursive walks stay bounded.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads exactly one JSON value with only white space (space, tab, line feed, carriage return)
// around it. With `refuse_duplicate_keys` an object that repeats a key fails; without it the
// last occurrence wins (at the position of the first). Errors read "<what> at line L, column C",
// columns counted in bytes from 1. Given `repeated_keys`, each key that came again is added to it as
// an RFC 6901 pointer ("/payload/title"), so a reader that must refuse repeats can still tell.
std::expected<OrderedJson, std::string> parse_strict(std::string_view text, bool refuse_duplicate_keys,
                                                     std::vector<std::string>* repeated_keys = nullptr);

// A count: a JSON integer that is not negative, written without fraction or exponent (the
// parser keeps only those as integers). False, with `out` untouched, for anything else.
bool read_count(const OrderedJson& value, std::uint64_t& out);

}  // namespace zorvi::base
