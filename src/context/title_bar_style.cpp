/*
 * Maps a configuration text to a title bar style by comparing it with two words; an empty text
 * falls through to the visible style.
 */
#include "context/window_config.h"

namespace zorvi::context {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds A to Z by hand, so the locale has no influence.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TitleBarStyle title_bar_style_from_text(std::string_view text) {
  if (equals_ignoring_ascii_case(text, "transparent")) return TitleBarStyle::Transparent;
  if (equals_ignoring_ascii_case(text, "overlay")) return TitleBarStyle::Overlay;
  return TitleBarStyle::Visible;
}

}  // namespace zorvi::context
