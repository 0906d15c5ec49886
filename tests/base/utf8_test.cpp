/*
 * Checks how strings of bytes are decoded, cut, counted, trimmed and built as UTF-8. Ill-formed
 * input is allowed everywhere: a lossy decode swaps each bad stretch for one U+FFFD, and counting
 * treats that stretch as one scalar. Cutting and trimming hand back the original bytes, not the
 * replacements. The lossy cases share one parameterised body, while the rest are plain tests.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zorvi::base {
namespace {

// A std::string, not a literal, so that the case table can join expected texts with +.
const std::string R(kReplacementCharacter);

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

class Utf8LossyTest : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.input), c.expected);
  // A lossy decode leaves well-formed input as it is, so validity and an unchanged result must
  // agree for each case.
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
}

// A maximal subpart is the longest start of a legal sequence. E2 82 could still become one, so it
// yields one R. ED allows only 80 to 9F next, so in ED A0 80 each byte stands alone and yields
// three. A literal is split before "A" because a hex escape would swallow that letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LossyTest,
    testing::Values(
        LossyCase{"ascii", "abc", "abc"},
        LossyCase{"empty", "", ""},
        LossyCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        LossyCase{"lone_continuation", "a\x80z", "a" + R + "z"},
        LossyCase{"lead_then_ascii", "\xC3(", R + "("},
        LossyCase{"truncated_three_byte_is_one", "\xE2\x82", R},
        LossyCase{"truncated_four_byte_then_ascii", "\xF0\x9F\x98" "A", R + "A"},
        LossyCase{"surrogate_is_three", "\xED\xA0\x80", R + R + R},
        LossyCase{"overlong_two_byte", "\xC0\xAF", R + R},
        LossyCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
        LossyCase{"beyond_max_scalar", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"invalid_lead_f5", "\xF5", R},
        LossyCase{"ff", "\xFF\xFE", R + R},
        // The mixed example of the Unicode standard's chapter 3 on U+FFFD substitution.
        LossyCase{"unicode_chapter3_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const auto& tc) { return tc.param.name; });

TEST(Utf8, CutsOnCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute (2 bytes), emoji (4 bytes)
  EXPECT_EQ(utf8_truncate_bytes(s, 0), "");
  EXPECT_EQ(utf8_truncate_bytes(s, 1), "a");
  // The e-acute fills bytes 1 and 2, so a limit of 2 falls inside it and backs up to 1. A limit of
  // 6 likewise backs up to 3, where the emoji starts.
  EXPECT_EQ(utf8_truncate_bytes(s, 2), "a");
  EXPECT_EQ(utf8_truncate_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8_truncate_bytes(s, 6), "a\xC3\xA9");
  EXPECT_EQ(utf8_truncate_bytes(s, 7), s);
  EXPECT_EQ(utf8_truncate_bytes(s, 100), s);

  EXPECT_EQ(utf8_scalar_count(s), 3u);
  EXPECT_EQ(utf8_truncate_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_truncate_scalars(s, 3), s);
  EXPECT_EQ(utf8_truncate_scalars(s, 0), "");
}

TEST(Utf8, InvalidBytesCountAsTheirReplacements) {
  // a, one U+FFFD for the truncated sequence, b: the same three a lossy decode gives.
  EXPECT_EQ(utf8_scalar_count("a\xE2\x82" "b"), 3u);
  EXPECT_EQ(utf8_truncate_scalars("a\xE2\x82" "b", 2), "a\xE2\x82");
  EXPECT_EQ(utf8_truncate_bytes("a\xE2\x82" "b", 2), "a");
}

TEST(Utf8, TrimsTheWhiteSpacePropertySet) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n\r\v\f\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  // An ill-formed byte is not white space: it stops the trim and stays unreplaced.
  EXPECT_EQ(trim_unicode_whitespace("x \xFF "), "x \xFF");
  EXPECT_EQ(trim_unicode_whitespace_start("  a  "), "a  ");
  EXPECT_EQ(trim_unicode_whitespace_end("  a  "), "  a");
}

TEST(Utf8, AppendsScalarsAndRefusesSurrogates) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, 0xE9);
  append_utf8(out, 0x20AC);
  append_utf8(out, 0x10FFFF);
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF" + R + R);
}

}  // namespace
}  // namespace zorvi::base
