#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pcre2_library.h"
#include "files/name_pattern.h"

namespace zorvi::files {
namespace {

// The matcher as it was: every "*" a backtracking ".*", run by pcre2_match. Its answers are the
// ones the pattern must keep.
bool backtracking_match(std::string_view query, std::string_view name) {
  constexpr std::string_view meta = "\\.+*?()|[]{}^$#&-~";
  std::string source = "(?i)^";
  for (char c : query) {
    if (c == '*') source += ".*";
    else if (c == '?') source += '.';
    else {
      if (meta.find(c) != std::string_view::npos) source += '\\';
      source += c;
    }
  }
  source += '$';
  const auto& re = base::pcre2();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = re.pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                                      &offset, nullptr);
  if (!code) return false;
  pcre2_match_data* data = re.pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = re.pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr);
  re.pcre2_match_data_free(data);
  re.pcre2_code_free(code);
  return rc >= 0;
}

TEST(NamePattern, AnswersAsTheBacktrackingMatcherDid) {
  struct Case {
    std::string query;
    std::string name;
    bool matches;
  };
  const std::string as(30, 'a');
  const std::vector<Case> cases = {
      {"*.md", "notes.MD", true},
      {"*.md", "notes.md.txt", false},
      {"*.md", ".md", true},
      {"**", "x", true},
      {"a**b", "ab", true},
      {"a**b", "aXYb", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcd", false},
      {"*?*?*", "a", false},
      {"*?*?*", "ab", true},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"?", "ab", false},
      {"*", "\xc3\xa9t\xc3\xa9", true},
      {"REPORT*", "report-2024.pdf", true},
      {"*report*", "Quarterly Report.pdf", true},
      {"*report*", "rep.ort", false},
      {"K*", "\xe2\x84\xaa" "elvin", true},                        // the Kelvin sign is a k
      {"*\xcf\x83", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", true},     // σ and Σ
      {"*\xcf\x82*", "\xce\xa3x", true},                           // ς and Σ
      {"\xc3\x9f*", "\xe1\xba\x9e" "x", true},                     // ß and ẞ
      {"a*b", "a\nb", false},                                      // neither wildcard takes a line feed
      {"a?b", "a\nb", false},
      {"a.b", "axb", false},
      {"a.b", "A.B", true},
      {"(x)", "(x)", true},
      {"[ab]", "a", false},
      {"[ab]", "[AB]", true},
      {"\\*", "\\zz", true},
      {"\\*", "zz", false},
      {"a+", "aa", false},
      {"^a$", "^A$", true},
      {"#x", "#X", true},
      {"{1}*|", "{1}.|", true},
      {"*a*a*a*a*a", "aaaa", false},
      {"*a*a*a*a*a", "aaaaa", true},
      {"*a*a*a*a*a", "baaaaab", false},
      {"*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*b", as + "b", true},
      {"*a*?*", "\xe2\x84\xaa" "a\xc3\xa9", true},
      {"*", "a\xff", false},  // a name that is no text matches nothing
      {"*a*b", "a\xff" "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.name);
    ASSERT_EQ(backtracking_match(c.query, c.name), c.matches) << "the table no longer states the old answer";
    auto pattern = compile_name_pattern(c.query);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->matches(c.name), c.matches);
  }
}

// The backtracking matcher gave up on these (its step limit) and answered no, after long enough
// to hold a search for seconds.
TEST(NamePattern, ManyWildcardsOverALongNameStillAnswer) {
  std::string query;
  for (int i = 0; i < 24; ++i) query += "*a";
  auto pattern = compile_name_pattern(query);
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->matches(std::string(200, 'a')));
  EXPECT_FALSE(pattern->matches(std::string(23, 'a')));
  EXPECT_FALSE(pattern->matches(std::string(200, 'a') + "b"));
  auto split = compile_name_pattern(query + "b*");
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->matches(std::string(100, 'a') + "b" + std::string(100, 'a')));
  EXPECT_FALSE(split->matches(std::string(100, 'a') + "c" + std::string(100, 'a')));
  // The longest query there is, every character a wildcard between letters.
  std::string longest;
  while (longest.size() + 2 <= kMaxQueryBytes) longest += "*a";
  auto widest = compile_name_pattern(longest);
  ASSERT_TRUE(widest);
  EXPECT_TRUE(widest->matches(std::string(300, 'a')));
  EXPECT_FALSE(widest->matches(std::string(255, 'b')));
}

TEST(NamePattern, RunsOfStarsAreOne) {
  EXPECT_EQ(name_pattern_source("a***b*"), "(?i)^a.*b.*$");
  EXPECT_EQ(name_pattern_source("*.md"), "(?i)^.*\\.md$");
}

}  // namespace
}  // namespace zorvi::files
