/*
 * Pins down how a shortcut given as text is read into a ShortcutKey: which spellings are accepted,
 * which are refused, and the exact wording of the error. The tests pass text to
 * parse_launcher_shortcut and compare the result with a value built by key(), or the error with a
 * complete string. They share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "shell/shortcut.h"

namespace zorvi::shell {
namespace {

using platform::ShortcutKey;

// The flags come in the order ctrl, shift, alt, super, so key("Digit7", false, false, false, true)
// stands for Super+Digit7. The code is the name the parser must produce, not the spelling in the
// text.
ShortcutKey key(std::string code, bool ctrl = false, bool shift = false, bool alt = false, bool super = false) {
  ShortcutKey k;
  k.key = std::move(code);
  k.ctrl = ctrl;
  k.shift = shift;
  k.alt = alt;
  k.super = super;
  return k;
}

struct Accepted {
  const char* text;
  ShortcutKey expected;
};

TEST(ShortcutGrammarTest, AcceptsModifiersAndKeysInAnyCaseAndSpacing) {
  const Accepted cases[] = {
      {"CmdOrCtrl+Shift+Space", key("Space", true, true)},
      {"ctrl+SHIFT+space", key("Space", true, true)},
      {"  ctrl + shift + k  ", key("KeyK", true, true)},
      {"K", key("KeyK")},
      {"keyk", key("KeyK")},
      {"F13", key("F13")},
      {"f24", key("F24")},
      {"Alt+Option+Digit5", key("Digit5", false, false, true)},
      {"Super+7", key("Digit7", false, false, false, true)},
      {"Command+Esc", key("Escape", false, false, false, true)},
      {"cmd+up", key("ArrowUp", false, false, false, true)},
      {"Control+ArrowLeft", key("ArrowLeft", true)},
      {"CommandOrControl+NumAdd", key("NumpadAdd", true)},
      {"Ctrl+NumpadPlus", key("NumpadAdd", true)},
      {"Ctrl+Num7", key("Numpad7", true)},
      {"Ctrl+NumpadEnter", key("NumpadEnter", true)},
      {"Shift+`", key("Backquote", false, true)},
      {"Shift+\\", key("Backslash", false, true)},
      {"Ctrl+.", key("Period", true)},
      {"Ctrl+/", key("Slash", true)},
      {"Ctrl+=", key("Equal", true)},
      {"Ctrl+-", key("Minus", true)},
      {"Alt+PauseBreak", key("Pause", false, false, true)},
      {"Alt+PageDown", key("PageDown", false, false, true)},
      {"VolumeUp", key("AudioVolumeUp")},
      {"MediaTrackPrev", key("MediaTrackPrevious")},
      {"MediaPlayPause", key("MediaPlayPause")},
      {"Ctrl+Ctrl+K", key("KeyK", true)},
      // Unicode white space around the text and the tokens is trimmed too.
      {"\xC2\xA0" "ctrl+\xE3\x80\x80k", key("KeyK", true)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_launcher_shortcut(c.text);
    // A refused text ends the test here, because the next line dereferences the result. The
    // message is evaluated on failure alone, so error() isn't called on a parsed value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ShortcutGrammarTest, RefusesWithTheTrimmedTextInTheMessage) {
  const char* cases[] = {
      "Ctrl+Shift",  // no key
      "Ctrl++K",     // an empty token
      "K+Ctrl",      // a token after the key
      "Ctrl+K+J",    // two keys
      "Win+K",       // neither modifier nor key
      "Shift",       // a modifier alone is not a key
      "F25",         "F0",      "Ctrl+",  "+K",       "Numpad10", "Digit",
      "KeyAA",       "Ctrl+ü",  "Hyper+K", "Meta+K",
  };
  for (const char* text : cases) {
    auto parsed = parse_launcher_shortcut(text);
    ASSERT_FALSE(parsed) << text;
    // No text in the table has outer white space, so each must come back between the quotes
    // unchanged.
    EXPECT_EQ(parsed.error(), std::string("\"") + text + "\" isn't a valid shortcut.") << text;
  }
  auto padded = parse_launcher_shortcut("  Ctrl+Shift ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), "\"Ctrl+Shift\" isn't a valid shortcut.");
  // A huge text is quoted only in part.
  auto huge = parse_launcher_shortcut("Ctrl+" + std::string(2 << 20, 'K'));
  ASSERT_FALSE(huge);
  // The quoted part stops at 200 bytes: 5 for "Ctrl+" and 195 of the 2,097,152 K's, followed by
  // three dots.
  EXPECT_EQ(huge.error(), "\"Ctrl+" + std::string(195, 'K') + "...\" isn't a valid shortcut.");
}

TEST(ShortcutGrammarTest, EmptyOrBlankTextIsEmpty) {
  for (const char* text : {"", "   ", "\t\n"}) {
    auto parsed = parse_launcher_shortcut(text);
    ASSERT_FALSE(parsed);
    // Blank text gets a message of its own instead of a pair of quotes with nothing between them.
    EXPECT_EQ(parsed.error(), "Empty shortcut.");
  }
}

TEST(ShortcutGrammarTest, UpperCaseIsUnicodeUpperCase) {
  // U+017F LATIN SMALL LETTER LONG S upper-cases to S; U+0131 DOTLESS I to I.
  auto shift = parse_launcher_shortcut("\xC5\xBFhift+K");
  ASSERT_TRUE(shift);
  // The long s makes the first token read as SHIFT, so it counts as the modifier. Folding ASCII
  // letters alone would leave that token unknown.
  EXPECT_EQ(*shift, key("KeyK", false, true));
  auto insert = parse_launcher_shortcut("\xC4\xB1nsert");
  ASSERT_TRUE(insert);
  EXPECT_EQ(*insert, key("Insert"));
}

}  // namespace
}  // namespace zorvi::shell
