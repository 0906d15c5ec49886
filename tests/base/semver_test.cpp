/*
 * Checks parsing, printing and ordering of semantic versions. Text that parses must print back
 * unchanged, and malformed text must give a non-empty error. The ordering tests rely on the helper
 * v(), which turns literals into versions.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::base {
namespace {

TEST(SemVer, ParsesCoreAndParts) {
  auto v = SemVer::parse("0.88.17");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 88u);
  EXPECT_EQ(v->patch, 17u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());

  auto full = SemVer::parse("1.0.0-alpha.1+001.sha-5114f85");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->pre, (std::vector<std::string>{"alpha", "1"}));
  // Build identifiers stay text, so "001" keeps its zeros.
  EXPECT_EQ(full->build, (std::vector<std::string>{"001", "sha-5114f85"}));

  auto dashed = SemVer::parse("1.0.0-x-y-z.--");
  ASSERT_TRUE(dashed) << dashed.error();
  // Only the first hyphen starts the pre-release part; later ones belong to its identifiers.
  EXPECT_EQ(dashed->pre, (std::vector<std::string>{"x-y-z", "--"}));

  auto big = SemVer::parse("18446744073709551615.0.0");
  ASSERT_TRUE(big) << big.error();
  // The largest unsigned 64-bit number still fits. One more is refused in the malformed list
  // below, not wrapped around.
  EXPECT_EQ(big->major, 18446744073709551615u);
}

TEST(SemVer, PrintsWhatItParsed) {
  for (const char* text : {"0.88.17", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "10.20.30-rc.1.x-y"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(SemVer, RefusesMalformedText) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                           "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
                           "1.2.3-a_b", "1.2.3+ä", "1.2.-3", "a.b.c", "1..3", "18446744073709551616.0.0"}) {
    auto v = SemVer::parse(text);
    EXPECT_FALSE(v) << "accepted \"" << text << "\"";
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
  EXPECT_TRUE(SemVer::parse("1.2.3+007"));
  // The ban on leading zeros covers purely numeric pre-release identifiers: "01" is refused, while
  // "0a" is alphanumeric and a lone "0" has no leading zero.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a"));
  EXPECT_TRUE(SemVer::parse("1.2.3-0"));
}

// A literal that does not parse fails the test but still yields a default version, so the
// comparison using it can go on.
SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Each is lower than the next.
  const std::vector<const char*> chain = {
      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.1.0",
      "1.10.0",           "2.0.0-0",       "2.0.0-9",          "2.0.0-10",   "2.0.0-99999999999999999999999",
      "2.0.0-A",          "2.0.0-a",       "2.0.0",            "10.0.0"};
  // Compares every pair in both directions, not just neighbours. Numeric identifiers order by
  // value, so beta.2 is below beta.11, even when too long for 64 bits, and they rank below
  // alphanumeric ones.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      auto c = compare_precedence(v(chain[i]), v(chain[j]));
      if (i < j) {
        EXPECT_TRUE(c < 0) << chain[i] << " < " << chain[j];
      } else if (i == j) {
        EXPECT_TRUE(c == 0) << chain[i];
      } else {
        EXPECT_TRUE(c > 0) << chain[i] << " > " << chain[j];
      }
    }
  }
}

TEST(SemVer, BuildMetadataHasNoPrecedenceButIsPartOfEquality) {
  // Two versions can compare as equivalent with <=> and still be unequal with ==, because only ==
  // looks at the build part.
  EXPECT_TRUE((v("1.0.0+a") <=> v("1.0.0+b")) == 0);
  EXPECT_TRUE((v("1.0.0-rc.1+x") <=> v("1.0.0-rc.1")) == 0);
  EXPECT_FALSE(v("1.0.0+a") == v("1.0.0+b"));
  EXPECT_TRUE(v("1.0.0+a") == v("1.0.0+a"));
  EXPECT_TRUE(v("1.0.0-rc.1+x") < v("1.0.0+x"));
}

}  // namespace
}  // namespace zorvi::base
