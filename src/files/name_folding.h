#pragma once
// The folded form names sort and match by: the full Unicode lower-case mapping (U+0130 becomes
// "i" + U+0307), the final-sigma rule, no locale rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zorvi::files {

// The folded form of an all-ASCII text written to `out`, which has room for `text.size()` bytes;
// false, with `out` undefined, when the text holds any other byte. Inline: a listing folds every
// name of the folder.
inline bool fold_ascii(std::string_view text, char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const char* from = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, from + i, 8);
    if (x & kHigh) return false;
    // With every byte below 0x80 no addition carries into the next byte: the high bit of each
    // byte tells whether it is at least 'A' and whether it is past 'Z'.
    std::uint64_t upper = ((x + (0x80 - 'A') * kOnes) ^ (x + (0x7F - 'Z') * kOnes)) & kHigh;
    x |= upper >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(from[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
  }
  return true;
}

// `text` must be valid UTF-8 (names are made so with U+FFFD first).
void fold_into(std::string_view text, std::string& out);
std::string fold_text(std::string_view text);

// Lossy text of a name (invalid bytes become U+FFFD), then folded.
std::string fold_name(std::string_view raw_name);
void fold_into_name(std::string_view raw_name, std::string& out);

}  // namespace zorvi::files
