/*
 * Repairs, validates, encodes, measures, cuts and trims UTF-8 text. The code that walks by
 * character takes its step from utf8_step, which consumes at least one byte even on bad input, so
 * the loops end and agree on where each unit stops. Cutting and trimming return views into the
 * caller's text, which must outlive them, and leave invalid bytes in place.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include "base/utf8_decode.h"

namespace zorvi::base {

using detail::utf8_step;

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      // One replacement per invalid step, not per byte: E2 82 followed by "z" gives a single
      // U+FFFD and then "z". The output can outgrow the reserved size, since one bad byte becomes
      // three.
      out.append(kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

std::size_t ascii_prefix_length(std::string_view bytes) {
  // Eight bytes at a time: file contents and names are mostly ASCII.
  const char* p = bytes.data();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order doesn't matter. On a
    // hit, the byte loop below finds the exact position within this word.
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_prefix_length(bytes.substr(i));
    if (i == bytes.size()) break;
    auto step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// The lead byte carries the length mark and the top bits, and each later byte carries six more:
// U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out.append(kReplacementCharacter);
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view utf8_truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = utf8_step(text, i);
    // Stops before a character that would cross the limit: "é" takes two bytes, so "aé" cut to 2
    // bytes is "a".
    if (i + step.length > max_bytes) break;
    i += step.length;
  }
  return text.substr(0, i);
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  // An invalid sequence counts as one, just as it yields one replacement in utf8_lossy.
  for (std::size_t i = 0; i < text.size(); i += utf8_step(text, i).length) ++count;
  return count;
}

std::string_view utf8_truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_scalars && i < text.size(); ++n) i += utf8_step(text, i).length;
  return text.substr(0, i);
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = utf8_step(text, i);
    // Invalid bytes are content, so trimming stops at them.
    if (!step.valid || !is_unicode_whitespace(step.code_point)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  // Walk forward remembering where the trailing run of white space began: a backward scan
  // would have to re-derive maximal subparts.
  std::size_t i = 0;
  // End of the last unit that is not white space. For "a b  " it moves to 1, then 3, and stays
  // there; all-blank text leaves it at 0.
  std::size_t keep = 0;
  while (i < text.size()) {
    auto step = utf8_step(text, i);
    i += step.length;
    if (!step.valid || !is_unicode_whitespace(step.code_point)) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

}  // namespace zorvi::base
