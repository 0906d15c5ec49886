/*
 * Translates the parts of a shortcut into the numbers X11 works with: a key name into a key
 * symbol, and the modifier flags into a mask. A name is folded to upper case, tried against the
 * letter, digit, keypad and function-key patterns, and then looked up in a fixed table of names. A
 * second mask function reduces an event's modifier state to the bits a shortcut can ask for, so
 * that the two can be compared. The functions keep no state and need no display.
 */
#include "platform/desktop/x11_keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <string>

namespace zorvi::platform::desktop {

namespace {

struct NamedKey {
  std::string_view name;  // upper case
  std::uint32_t keysym;
};

// Searched from the top for an exact match against the upper-cased name, so an entry containing a
// lower-case letter would never be found. Several names may share one symbol, as MEDIAPLAY and
// MEDIAPLAYPAUSE do.
constexpr NamedKey kNamedKeys[] = {
    {"BACKQUOTE", XK_grave},
    {"`", XK_grave},
    {"BACKSLASH", XK_backslash},
    {"\\", XK_backslash},
    {"BRACKETLEFT", XK_bracketleft},
    {"[", XK_bracketleft},
    {"BRACKETRIGHT", XK_bracketright},
    {"]", XK_bracketright},
    {"COMMA", XK_comma},
    {",", XK_comma},
    {"EQUAL", XK_equal},
    {"=", XK_equal},
    {"MINUS", XK_minus},
    {"-", XK_minus},
    {"PERIOD", XK_period},
    {".", XK_period},
    {"QUOTE", XK_apostrophe},
    {"'", XK_apostrophe},
    {"SEMICOLON", XK_semicolon},
    {";", XK_semicolon},
    {"SLASH", XK_slash},
    {"/", XK_slash},
    {"BACKSPACE", XK_BackSpace},
    {"CAPSLOCK", XK_Caps_Lock},
    {"ENTER", XK_Return},
    {"SPACE", XK_space},
    {"TAB", XK_Tab},
    {"DELETE", XK_Delete},
    {"END", XK_End},
    {"HOME", XK_Home},
    {"INSERT", XK_Insert},
    {"PAGEDOWN", XK_Page_Down},
    {"PAGEUP", XK_Page_Up},
    {"PRINTSCREEN", XK_Print},
    {"SCROLLLOCK", XK_Scroll_Lock},
    {"PAUSE", XK_Pause},
    {"PAUSEBREAK", XK_Pause},
    {"ESCAPE", XK_Escape},
    {"ESC", XK_Escape},
    {"ARROWUP", XK_Up},
    {"UP", XK_Up},
    {"ARROWDOWN", XK_Down},
    {"DOWN", XK_Down},
    {"ARROWLEFT", XK_Left},
    {"LEFT", XK_Left},
    {"ARROWRIGHT", XK_Right},
    {"RIGHT", XK_Right},
    {"NUMLOCK", XK_Num_Lock},
    {"NUMPADADD", XK_KP_Add},
    {"NUMADD", XK_KP_Add},
    {"NUMPADPLUS", XK_KP_Add},
    {"NUMPLUS", XK_KP_Add},
    {"NUMPADSUBTRACT", XK_KP_Subtract},
    {"NUMSUBTRACT", XK_KP_Subtract},
    {"NUMPADMULTIPLY", XK_KP_Multiply},
    {"NUMMULTIPLY", XK_KP_Multiply},
    {"NUMPADDIVIDE", XK_KP_Divide},
    {"NUMDIVIDE", XK_KP_Divide},
    {"NUMPADDECIMAL", XK_KP_Decimal},
    {"NUMDECIMAL", XK_KP_Decimal},
    {"NUMPADENTER", XK_KP_Enter},
    {"NUMENTER", XK_KP_Enter},
    {"NUMPADEQUAL", XK_KP_Equal},
    {"NUMEQUAL", XK_KP_Equal},
    {"AUDIOVOLUMEUP", XF86XK_AudioRaiseVolume},
    {"VOLUMEUP", XF86XK_AudioRaiseVolume},
    {"AUDIOVOLUMEDOWN", XF86XK_AudioLowerVolume},
    {"VOLUMEDOWN", XF86XK_AudioLowerVolume},
    {"AUDIOVOLUMEMUTE", XF86XK_AudioMute},
    {"VOLUMEMUTE", XF86XK_AudioMute},
    {"MEDIAPLAY", XF86XK_AudioPlay},
    {"MEDIAPAUSE", XF86XK_AudioPause},
    {"MEDIAPLAYPAUSE", XF86XK_AudioPlay},
    {"MEDIASTOP", XF86XK_AudioStop},
    {"MEDIATRACKNEXT", XF86XK_AudioNext},
    {"MEDIATRACKPREV", XF86XK_AudioPrev},
    {"MEDIATRACKPREVIOUS", XF86XK_AudioPrev},
};

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "F1".."F24", "NUMPAD0".."NUMPAD9", "DIGIT0".."DIGIT9": a prefix and a number in range.
std::optional<unsigned> numbered(std::string_view name, std::string_view prefix, unsigned low, unsigned high) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // One or two digits without a leading zero, so each number has a single spelling: "F5" passes,
  // while "F05" and a bare prefix do not. The length limit also keeps the sum below from
  // overflowing.
  if (name.empty() || name.size() > 2 || (name.size() == 2 && name[0] == '0')) return std::nullopt;
  unsigned n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

// Letters give the lower-case symbol even though the name was upper-cased: "b" and "KeyB" both
// become XK_a + 1, which is XK_b. Shift travels separately, in modifier_mask.
std::optional<std::uint32_t> keysym_for_key(std::string_view key) {
  std::string name = upper(key);
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return XK_a + static_cast<std::uint32_t>(name[0] - 'A');
  if (name.size() == 4 && name.starts_with("KEY") && name[3] >= 'A' && name[3] <= 'Z')
    return XK_a + static_cast<std::uint32_t>(name[3] - 'A');
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return XK_0 + static_cast<std::uint32_t>(name[0] - '0');
  if (auto n = numbered(name, "DIGIT", 0, 9)) return XK_0 + *n;
  if (auto n = numbered(name, "NUMPAD", 0, 9)) return XK_KP_0 + *n;
  // "NUMPAD5" has been answered by the line above; names such as "NUMPADADD" fail both patterns,
  // since what follows the prefix is no number, and reach the table.
  if (auto n = numbered(name, "NUM", 0, 9)) return XK_KP_0 + *n;
  // The symbols are consecutive, so "F12" gives XK_F1 + 11. The letter F alone was already taken
  // as a letter.
  if (auto n = numbered(name, "F", 1, 24)) return XK_F1 + (*n - 1);
  for (const auto& k : kNamedKeys)
    if (k.name == name) return k.keysym;
  return std::nullopt;
}

unsigned modifier_mask(const ShortcutKey& key) {
  unsigned mask = 0;
  if (key.ctrl) mask |= ControlMask;
  if (key.shift) mask |= ShiftMask;
  if (key.alt) mask |= Mod1Mask;
  if (key.super) mask |= Mod4Mask;
  return mask;
}

// Keeps the same four bits modifier_mask can set; a modifier added to one must be added to the
// other. Control with Caps Lock and Num Lock on is 4 + 2 + 16 = 22, and comes out as 4.
unsigned significant_modifiers(unsigned state) { return state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask); }

// The header writes these masks as plain shifts because it includes no X11 header; the build stops
// here if they differ.
static_assert(LockMask == (1u << 1) && Mod2Mask == (1u << 4), "lock masks as kIgnoredLockMasks assumes");

}  // namespace zorvi::platform::desktop
