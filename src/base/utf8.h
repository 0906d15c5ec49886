#pragma once
// UTF-8 helpers. Decoding replaces each maximal invalid subpart with U+FFFD (the WHATWG and
// Unicode "best practice" rule), so counts and cuts agree with a lossy decode of the same bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::base {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the leading run of ASCII bytes; `bytes.size()` when all of it is ASCII.
std::size_t ascii_prefix_length(std::string_view bytes);
inline bool is_ascii(std::string_view bytes) { return ascii_prefix_length(bytes) == bytes.size(); }

// Appends the UTF-8 form of a scalar value; surrogates and values past U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view utf8_truncate_bytes(std::string_view text, std::size_t max_bytes);

std::size_t utf8_scalar_count(std::string_view text);
// Prefix holding at most `max_scalars` characters.
std::string_view utf8_truncate_scalars(std::string_view text, std::size_t max_scalars);

// Unicode White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t code_point);
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace_start(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);

}  // namespace zorvi::base
