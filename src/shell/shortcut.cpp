/*
 * Reads shortcut text such as "Ctrl+Shift+K" into modifier flags and one key code.
 * parse_launcher_shortcut trims the text, splits it at the plus signs and puts each piece through
 * to_upper. In a text of several pieces modifier_of looks at each one first, and what it does not
 * know goes to shortcut_key_code, which tries the regular key families before the alias table.
 * Both lookups compare exactly, so they must be given upper-case text. Constant tables are the
 * only data outside the functions.
 */
#include "platform/quoted_text.h"
#include "shell/shortcut.h"

#include <array>
#include <utility>
#include <vector>

#include "base/strcat.h"
#include "base/utf8.h"
#include "base/utf8_decode.h"

namespace zorvi::shell {

namespace {

// Both views point at string literals, so a code handed out by shortcut_key_code stays valid for
// the whole run.
struct Alias {
  std::string_view name;  // upper case
  std::string_view code;
};

// Aliases beyond the generated families (letters, digits, F-keys, keypad digits).
constexpr std::array kKeyAliases = {
    Alias{"`", "Backquote"},          Alias{"BACKQUOTE", "Backquote"},
    Alias{"\\", "Backslash"},         Alias{"BACKSLASH", "Backslash"},
    Alias{"[", "BracketLeft"},        Alias{"BRACKETLEFT", "BracketLeft"},
    Alias{"]", "BracketRight"},       Alias{"BRACKETRIGHT", "BracketRight"},
    Alias{",", "Comma"},              Alias{"COMMA", "Comma"},
    Alias{"=", "Equal"},              Alias{"EQUAL", "Equal"},
    Alias{"-", "Minus"},              Alias{"MINUS", "Minus"},
    Alias{".", "Period"},             Alias{"PERIOD", "Period"},
    Alias{"'", "Quote"},              Alias{"QUOTE", "Quote"},
    Alias{";", "Semicolon"},          Alias{"SEMICOLON", "Semicolon"},
    Alias{"/", "Slash"},              Alias{"SLASH", "Slash"},
    Alias{"BACKSPACE", "Backspace"},  Alias{"CAPSLOCK", "CapsLock"},
    Alias{"ENTER", "Enter"},          Alias{"SPACE", "Space"},
    Alias{"TAB", "Tab"},              Alias{"DELETE", "Delete"},
    Alias{"END", "End"},              Alias{"HOME", "Home"},
    Alias{"INSERT", "Insert"},        Alias{"PAGEDOWN", "PageDown"},
    Alias{"PAGEUP", "PageUp"},        Alias{"PRINTSCREEN", "PrintScreen"},
    Alias{"SCROLLLOCK", "ScrollLock"}, Alias{"PAUSE", "Pause"},
    Alias{"PAUSEBREAK", "Pause"},     Alias{"ESCAPE", "Escape"},
    Alias{"ESC", "Escape"},           Alias{"ARROWUP", "ArrowUp"},
    Alias{"UP", "ArrowUp"},           Alias{"ARROWDOWN", "ArrowDown"},
    Alias{"DOWN", "ArrowDown"},       Alias{"ARROWLEFT", "ArrowLeft"},
    Alias{"LEFT", "ArrowLeft"},       Alias{"ARROWRIGHT", "ArrowRight"},
    Alias{"RIGHT", "ArrowRight"},     Alias{"NUMLOCK", "NumLock"},
    Alias{"NUMPADADD", "NumpadAdd"},  Alias{"NUMADD", "NumpadAdd"},
    Alias{"NUMPADPLUS", "NumpadAdd"}, Alias{"NUMPLUS", "NumpadAdd"},
    Alias{"NUMPADSUBTRACT", "NumpadSubtract"}, Alias{"NUMSUBTRACT", "NumpadSubtract"},
    Alias{"NUMPADMULTIPLY", "NumpadMultiply"}, Alias{"NUMMULTIPLY", "NumpadMultiply"},
    Alias{"NUMPADDIVIDE", "NumpadDivide"},     Alias{"NUMDIVIDE", "NumpadDivide"},
    Alias{"NUMPADDECIMAL", "NumpadDecimal"},   Alias{"NUMDECIMAL", "NumpadDecimal"},
    Alias{"NUMPADENTER", "NumpadEnter"},       Alias{"NUMENTER", "NumpadEnter"},
    Alias{"NUMPADEQUAL", "NumpadEqual"},       Alias{"NUMEQUAL", "NumpadEqual"},
    Alias{"AUDIOVOLUMEUP", "AudioVolumeUp"},     Alias{"VOLUMEUP", "AudioVolumeUp"},
    Alias{"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, Alias{"VOLUMEDOWN", "AudioVolumeDown"},
    Alias{"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, Alias{"VOLUMEMUTE", "AudioVolumeMute"},
    Alias{"MEDIAPLAY", "MediaPlay"},             Alias{"MEDIAPAUSE", "MediaPause"},
    Alias{"MEDIAPLAYPAUSE", "MediaPlayPause"},   Alias{"MEDIASTOP", "MediaStop"},
    Alias{"MEDIATRACKNEXT", "MediaTrackNext"},   Alias{"MEDIATRACKPREV", "MediaTrackPrevious"},
    Alias{"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
};

// Indexed by letter minus 'A', so the order must stay alphabetical.
constexpr std::array<std::string_view, 26> kLetterCodes = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
// Indexed by the digit's value, as is the keypad table below.
constexpr std::array<std::string_view, 10> kDigitCodes = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                                          "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
constexpr std::array<std::string_view, 10> kNumpadCodes = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                                           "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
// Shifted by one: F1 sits at index 0 and F24 at index 23.
constexpr std::array<std::string_view, 24> kFunctionCodes = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// Compares plain chars, so the bytes of a multi-byte character simply give false. std::isdigit
// would need a cast to unsigned char first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// None means "not a modifier" and sends the parser on to the key lookup.
enum class Modifier { None, Alt, Control, Shift, Super };

// Matches whole words only. The "CmdOrCtrl" spellings mean Control on every platform here, while
// plain "CMD" and "COMMAND" mean Super.
Modifier modifier_of(std::string_view upper) {
  if (upper == "ALT" || upper == "OPTION") return Modifier::Alt;
  if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" || upper == "CMDORCONTROL" ||
      upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL")
    return Modifier::Control;
  if (upper == "SHIFT") return Modifier::Shift;
  if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return Modifier::Super;
  return Modifier::None;
}

// Full Unicode upper case as far as it can matter here: ASCII letters, plus the few other
// characters whose upper-case form is plain ASCII ("ſhift" is SHIFT, "ﬅ" is ST). Everything else
// stays as it is and can never match a name.
std::string to_upper(std::string_view text) {
  std::string out;
  // No replacement is longer than the UTF-8 bytes it stands for: U+00DF takes two bytes and gives
  // "SS", U+FB03 takes three and gives "FFI". The input size is therefore enough for the whole
  // result.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Steps by whole characters, so a byte inside a multi-byte sequence is never taken for a
    // letter.
    auto step = base::utf8_step(text, i);
    char32_t cp = step.code_point;
    std::string_view special;
    switch (cp) {
      case 0x00DF: special = "SS"; break;
      case 0x0131: special = "I"; break;
      case 0x017F: special = "S"; break;
      case 0xFB00: special = "FF"; break;
      case 0xFB01: special = "FI"; break;
      case 0xFB02: special = "FL"; break;
      case 0xFB03: special = "FFI"; break;
      case 0xFB04: special = "FFL"; break;
      case 0xFB05:
      case 0xFB06: special = "ST"; break;
      default: break;
    }
    if (!special.empty()) {
      out += special;
    } else if (cp >= 'a' && cp <= 'z') {
      out.push_back(static_cast<char>(cp - 'a' + 'A'));
    } else {
      // Copies the original bytes instead of encoding the code point again, which keeps the
      // character exactly as it came.
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

}  // namespace

// Each family checks the length before it indexes, so an empty text falls through to the table and
// yields nothing. "K" and "KEYK" both give index 10, "KeyK".
std::optional<std::string_view> shortcut_key_code(std::string_view upper) {
  if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') return kLetterCodes[upper[0] - 'A'];
  if (upper.size() == 4 && upper.starts_with("KEY") && upper[3] >= 'A' && upper[3] <= 'Z')
    return kLetterCodes[upper[3] - 'A'];
  if (upper.size() == 1 && is_digit(upper[0])) return kDigitCodes[upper[0] - '0'];
  if (upper.size() == 6 && upper.starts_with("DIGIT") && is_digit(upper[5])) return kDigitCodes[upper[5] - '0'];
  if (upper.size() == 7 && upper.starts_with("NUMPAD") && is_digit(upper[6])) return kNumpadCodes[upper[6] - '0'];
  // The length of 4 separates "NUM7" from longer names such as "NUMADD", which are left to the
  // alias table.
  if (upper.size() == 4 && upper.starts_with("NUM") && is_digit(upper[3])) return kNumpadCodes[upper[3] - '0'];
  // A leading zero is refused: "F05" skips this block and matches no alias. A lone "F" was already
  // taken as a letter above.
  if ((upper.size() == 2 || upper.size() == 3) && upper[0] == 'F' && is_digit(upper[1]) && upper[1] != '0') {
    int n = upper[1] - '0';
    if (upper.size() == 3) {
      if (!is_digit(upper[2])) return std::nullopt;
      // For "F12" n is 1 and becomes 1 * 10 + 2 = 12, which is index 11. "F25" reaches 25 and is
      // refused by the range check.
      n = n * 10 + (upper[2] - '0');
    }
    if (n >= 1 && n <= 24) return kFunctionCodes[n - 1];
    return std::nullopt;
  }
  for (const auto& alias : kKeyAliases)
    if (alias.name == upper) return alias.code;
  return std::nullopt;
}

// Grammar: either one key alone, or modifiers in any order followed by exactly one key at the end.
std::expected<platform::ShortcutKey, std::string> parse_launcher_shortcut(std::string_view text) {
  std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyShortcut));
  // Quotes the whole trimmed text, not just the piece that failed.
  auto invalid = [&] { return std::unexpected(base::fmt(kInvalidShortcut, platform::quoted_excerpt(trimmed))); };

  std::vector<std::string_view> tokens;
  // Keeps empty pieces: "Ctrl+" gives "Ctrl" and "". That last substr starts at the end of the
  // text, which is allowed and yields an empty view. Since each plus sign separates, the character
  // cannot name a key itself.
  for (std::size_t start = 0;;) {
    std::size_t plus = trimmed.find('+', start);
    tokens.push_back(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  platform::ShortcutKey shortcut;
  // A single piece is looked up as a key only, so "F5" is accepted without modifiers and "Shift"
  // alone is invalid.
  if (tokens.size() == 1) {
    auto code = shortcut_key_code(to_upper(trimmed));
    if (!code) return invalid();
    shortcut.key = std::string(*code);
    return shortcut;
  }

  bool have_key = false;
  for (std::string_view raw : tokens) {
    std::string_view token = base::trim_unicode_whitespace(raw);
    // Once the key is found, any further piece is an error, so "K+Ctrl" fails. An empty piece, as
    // in "Ctrl++K", fails too.
    if (token.empty() || have_key) return invalid();
    std::string upper = to_upper(token);
    // Here continue moves on to the next piece, while break only leaves the switch and reaches the
    // key lookup. Repeating a modifier, as in "Ctrl+Control+K", sets the same flag again and is
    // accepted.
    switch (modifier_of(upper)) {
      case Modifier::Alt: shortcut.alt = true; continue;
      case Modifier::Control: shortcut.ctrl = true; continue;
      case Modifier::Shift: shortcut.shift = true; continue;
      case Modifier::Super: shortcut.super = true; continue;
      case Modifier::None: break;
    }
    auto code = shortcut_key_code(upper);
    if (!code) return invalid();
    shortcut.key = std::string(*code);
    have_key = true;
  }
  // Reached without a key when every piece was a modifier, as in "Ctrl+Shift".
  if (!have_key) return invalid();
  return shortcut;
}

}  // namespace zorvi::shell
