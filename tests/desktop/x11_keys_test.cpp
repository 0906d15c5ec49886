// Shortcut key names as X11 key symbols (the values are fixed by the X protocol).
#include "platform/desktop/x11_keys.h"

#include <gtest/gtest.h>

namespace zorvi::platform::desktop {
namespace {

TEST(X11KeysTest, KeyNamesOfTheGrammarHaveKeySymbols) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> keysym;
  };
  const Case cases[] = {
      {"Space", 0x20},        {"space", 0x20},         {"KeyK", 0x6b},          {"k", 0x6b},
      {"KEYZ", 0x7a},         {"Digit0", 0x30},        {"7", 0x37},             {"F1", 0xffbe},
      {"F24", 0xffd5},        {"Numpad5", 0xffb5},     {"Num9", 0xffb9},        {"NumpadAdd", 0xffab},
      {"ArrowUp", 0xff52},    {"Left", 0xff51},        {"Escape", 0xff1b},      {"Esc", 0xff1b},
      {"Enter", 0xff0d},      {"Backquote", 0x60},     {"/", 0x2f},             {"PageDown", 0xff56},
      {"PrintScreen", 0xff61}, {"AudioVolumeUp", 0x1008ff13}, {"MediaTrackPrevious", 0x1008ff16},
      // Not keys of the grammar.
      {"F25", std::nullopt},  {"F0", std::nullopt},    {"F01", std::nullopt},   {"Digit10", std::nullopt},
      {"Win", std::nullopt},  {"Shift", std::nullopt}, {"", std::nullopt},      {"KeyAB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keysym_for_key(c.name), c.keysym) << c.name;
}

TEST(X11KeysTest, OnlyTheShortcutsOwnModifiersCount) {
  ShortcutKey key{.ctrl = true, .shift = true, .alt = false, .super = false, .key = "Space"};
  unsigned mask = modifier_mask(key);
  EXPECT_EQ(mask, 0x4u | 0x1u);  // ControlMask | ShiftMask
  // Caps Lock and Num Lock held while pressing do not change the match.
  for (unsigned lock : kIgnoredLockMasks) EXPECT_EQ(significant_modifiers(mask | lock), mask);
  EXPECT_EQ(modifier_mask(ShortcutKey{.ctrl = false, .shift = false, .alt = true, .super = true, .key = "K"}),
            0x8u | 0x40u);  // Mod1Mask | Mod4Mask
}

}  // namespace
}  // namespace zorvi::platform::desktop
