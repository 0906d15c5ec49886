#include "platform/quoted_text.h"

namespace zorvi::platform {

std::string quoted_excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i)) + "...";
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace zorvi::platform
