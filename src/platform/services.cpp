/*
 * Renders a shortcut as text in a fixed modifier order: shift and ctrl with KeyK give
 * Ctrl+Shift+KeyK.
 */
#include "platform/services.h"

namespace zorvi::platform {

std::string shortcut_text(const ShortcutKey& key) {
  std::string out;
  if (key.ctrl) out += "Ctrl+";
  if (key.alt) out += "Alt+";
  if (key.shift) out += "Shift+";
  if (key.super) out += "Super+";
  return out + key.key;
}

}  // namespace zorvi::platform
