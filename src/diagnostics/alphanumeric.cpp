/*
 * Tells whether a code point, or the character on either side of a byte position in UTF-8 text, is
 * a letter or number. Both position checks decode a single character and pass it to the same test.
 */
#include "diagnostics/alphanumeric.h"

#include <string>

#include "base/utf8.h"
#include "base/utf8_decode.h"
#include "base/regex.h"

namespace zorvi::diag {

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Compiled at the first character beyond ASCII and then kept until the process ends.
  static const base::Regex* alphanumeric = new base::Regex("^[\\p{Alphabetic}\\p{Nd}\\p{Nl}\\p{No}]$");
  std::string encoded;
  base::append_utf8(encoded, c);
  return alphanumeric->find(encoded).has_value();
}

bool alphanumeric_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  auto step = base::utf8_step(text, pos);
  return step.valid && is_alphanumeric(step.code_point);
}

bool alphanumeric_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto step = base::utf8_step(text, start);
  // The character must end exactly at pos; a two-byte character followed by a stray continuation
  // byte fails, as 0 + 2 is not 3.
  return step.valid && start + step.length == pos && is_alphanumeric(step.code_point);
}

}  // namespace zorvi::diag
