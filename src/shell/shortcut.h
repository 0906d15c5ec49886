#pragma once
// The launcher shortcut's grammar: "CmdOrCtrl+Shift+Space" and the like, read into what the
// global-shortcut service registers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.h"

namespace zorvi::shell {

inline constexpr std::string_view kEmptyShortcut = "Empty shortcut.";
inline constexpr std::string_view kInvalidShortcut = "\"{}\" isn't a valid shortcut.";

// Modifiers and key names match in any letter case; the whole text and each token are trimmed.
// Fails with kEmptyShortcut, or kInvalidShortcut with the trimmed text.
std::expected<platform::ShortcutKey, std::string> parse_launcher_shortcut(std::string_view text);

// The key's code name ("KeyA", "Digit1", "ArrowUp", "NumpadAdd", ...) for an accepted key name or
// alias; nothing for any other text. `upper` is already in upper case.
std::optional<std::string_view> shortcut_key_code(std::string_view upper);

}  // namespace zorvi::shell
