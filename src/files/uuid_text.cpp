/*
 * Turns UUID text into 16 bytes: the length alone selects the form, its punctuation is checked and
 * stripped, and one decoder reads the remaining 32 hex digits.
 */
#include "files/uuid_text.h"

namespace zorvi::files {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must pass at least 32 characters, as the indexing is unchecked. Each pair makes one
// byte: "a7" gives 10 * 16 + 7 = 167.
std::optional<UuidBytes> from_hex32(std::string_view digits) {
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<UuidBytes> from_hyphenated(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  // The groups hold 8 + 4 + 4 + 4 + 12 = 32 characters, which fills the buffer exactly.
  std::string_view groups[] = {t.substr(0, 8), t.substr(9, 4), t.substr(14, 4), t.substr(19, 4), t.substr(24, 12)};
  char digits[32];
  std::size_t n = 0;
  for (auto g : groups)
    for (char c : g) digits[n++] = c;
  return from_hex32(std::string_view(digits, 32));
}
}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32: return from_hex32(text);
    case 36: return from_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return from_hyphenated(text.substr(1, 36));
    case 45:
      // The prefix takes 9 of the 45 characters and must be in lower case.
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return from_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

}  // namespace zorvi::files
