/*
 * Checks the regex wrapper's searches, named groups and replacement. Matches are reported as
 * offsets into the subject, so the tests cut the matched text out themselves or pass the subject
 * to group().
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvi::base {
namespace {

TEST(RegexTest, FindsWithUnicodeClassesAndAnchorsAtTheSubjectsEnds) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::optional<std::string> match;  // nothing: no match
  };
  // A pattern that fails to compile gives no match instead of an error. The literal "\xff" "a" is
  // split because a hex escape would otherwise take the "a" as another digit.
  const Case cases[] = {
      {"\\s covers a no-break space", "a\\sb", "xa\u00a0b", "a\u00a0b"},
      {"\\d covers other scripts' digits", "^\\d+$", "\u0663\u0664", "\u0663\u0664"},
      {"^ does not match after a newline", "^b", "a\nb", std::nullopt},
      {"$ does not match before a newline", "a$", "a\nb", std::nullopt},
      {"an invalid byte is never a character", ".", "\xff", std::nullopt},
      {"a subject with an invalid byte is still searched", "a", "\xff" "a", "a"},
      {"a pattern that does not compile never matches", "(", "(", std::nullopt},
      {"leftmost match", "b+", "abbcb", "bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Regex regex(c.pattern);
    auto found = regex.find(c.subject);
    ASSERT_EQ(found.has_value(), c.match.has_value());
    if (found) {
      EXPECT_EQ(c.subject.substr(found->begin(), found->end() - found->begin()), *c.match);
    }
  }
}

TEST(RegexTest, NamedGroupsReplacementsAndOffsets) {
  Regex frame("(?P<count>\\d+) (?P<name>\\w+)");
  auto count = frame.group_number("count");
  auto name = frame.group_number("name");
  ASSERT_TRUE(count && name);
  EXPECT_FALSE(frame.group_number("missing"));
  std::string subject = "12 alpha 7 beta";
  auto first = frame.find(subject);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group(subject, *name), "alpha");
  // The search resumes at offset 8, just after "12 alpha", and finds "7 beta". Starting again from
  // that match's end finds nothing.
  auto second = frame.find(subject, first->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->group(subject, *count), "7");
  EXPECT_FALSE(frame.find(subject, second->end()));

  // The replacement is literal: "$1" stays as it is.
  EXPECT_EQ(Regex("o+").replace_all("foo boo", "$1"), "f$1 b$1");
  // Without a match the subject comes back unchanged.
  EXPECT_EQ(Regex("x").replace_all("none", "y"), "none");
}

}  // namespace
}  // namespace zorvi::base
