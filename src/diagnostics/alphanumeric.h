#pragma once
#include <cstddef>
#include <string_view>

namespace zorvi::diag {

// A letter or a numeric character in the Unicode sense (Alphabetic, or Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Whether the character starting at `pos`, or the one ending right before it, is alphanumeric;
// false at the ends of the text and for invalid bytes.
bool alphanumeric_at(std::string_view text, std::size_t pos);
bool alphanumeric_before(std::string_view text, std::size_t pos);

}  // namespace zorvi::diag
