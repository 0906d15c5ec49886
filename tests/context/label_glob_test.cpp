/*
 * Tests LabelGlob in two steps: a pattern is compiled, which can fail, and the compiled glob is
 * then matched against a whole label, never a part of it.
 */
#include "context/label_glob.h"

#include <gtest/gtest.h>

namespace zorvi::context {
namespace {

TEST(LabelGlob, MatchesWholeLabels) {
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  // The star may match nothing and also crosses "/", so "reminder-*" takes both "reminder-" and
  // "reminder-a/b". Inside brackets a "]" in first place is an ordinary character, and so is a
  // star, which is why "[*]" matches only "*".
  for (const Case& c : {
           Case{"main", "main", true},           Case{"main", "Main", false},
           Case{"main", "main2", false},         Case{"main", "", false},
           Case{"reminder-*", "reminder-", true}, Case{"reminder-*", "reminder-42", true},
           Case{"reminder-*", "reminder-a/b", true}, Case{"reminder-*", "Reminder-42", false},
           Case{"reminder-*", "reminder", false}, Case{"reminder-*", "xreminder-1", false},
           Case{"*", "", true},                  Case{"*", "anything", true},
           Case{"a*b*c", "abc", true},           Case{"a*b*c", "aXbYbZc", true},
           Case{"a*b*c", "aXbYc-", false},       Case{"**x", "yyx", true},
           Case{"?", "a", true},                 Case{"?", "", false},
           Case{"?", "ab", false},               Case{"?", "\xC3\xA9", true},  // one character, two bytes
           Case{"w?n", "win", true},             Case{"[abc]x", "bx", true},
           Case{"[abc]x", "dx", false},          Case{"[a-c]", "b", true},
           Case{"[a-c]", "B", false},            Case{"[!a-c]", "d", true},
           Case{"[!a-c]", "a", false},           Case{"[]]", "]", true},
           Case{"[*]", "*", true},               Case{"[*]", "a", false},
       }) {
    auto glob = LabelGlob::compile(c.glob);
    // Stops before the result is dereferenced; a pattern that does not compile yields no glob.
    ASSERT_TRUE(glob) << c.glob;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.glob << " vs " << c.label;
  }
}

// An unclosed bracket and a reversed range are errors, not literal text. The empty pattern is
// valid and matches the empty label.
TEST(LabelGlob, RefusesPatternsThatDoNotCompile) {
  EXPECT_FALSE(LabelGlob::compile("reminder-["));
  EXPECT_FALSE(LabelGlob::compile("[z-a]"));
  EXPECT_TRUE(LabelGlob::compile(""));
  EXPECT_TRUE(LabelGlob::compile("")->matches(""));
}

}  // namespace
}  // namespace zorvi::context
