/*
 * Pins down both Base64 variants: the standard one with padding and the URL one, which writes no
 * padding and by default refuses it. Known texts are checked in both directions, then two
 * parameterised suites feed malformed text to the decoders and expect an empty result. The last
 * tests cover the padding modes and round trips of binary data.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zorvi::base {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  // The lengths 0 to 6 run through each remainder modulo 3, so no padding, one pad and two pads
  // all occur: 4 bytes make "Zm9vYg==", 5 make "Zm9vYmE=".
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
  }
}

TEST(Base64, UrlAlphabetHasNoPadding) {
  // FB FF BF splits into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const std::string bytes("\xFB\xFF\xBF", 3);
  EXPECT_EQ(base64_encode(std::string_view(bytes)), "+/+/");
  EXPECT_EQ(base64url_encode(std::string_view(bytes)), "-_-_");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_encode(std::string_view("fo")), "Zm8");
  EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
  const std::uint8_t raw[] = {0, 1, 2, 250};
  // 250 is left over after the first three bytes: 111110 gives '-' or '+', and the remaining 10,
  // filled up with zeros to 100000, gives 'g'.
  EXPECT_EQ(base64url_encode(std::span<const std::uint8_t>(raw)), "AAEC-g");
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(raw)), "AAEC+g==");
}

struct Refused {
  // Becomes part of the gtest case name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
};

class Base64StandardRefuses : public testing::TestWithParam<Refused> {};
TEST_P(Base64StandardRefuses, Text) { EXPECT_FALSE(base64_decode(GetParam().text).has_value()); }
// "Zh==" would give 'f' like "Zg==", but 'h' is 33 (100001) and leaves non-zero bits behind the
// byte. Refusing it keeps one spelling for each value.
INSTANTIATE_TEST_SUITE_P(Cases, Base64StandardRefuses,
                         testing::Values(Refused{"missing_padding", "Zg"}, Refused{"short_padding", "Zg="},
                                         Refused{"extra_padding", "Zm9v===="}, Refused{"padding_only", "=="},
                                         Refused{"padding_inside", "Zg==Zg=="}, Refused{"trailing_bits", "Zh=="},
                                         Refused{"trailing_bits_one_pad", "Zm9="}, Refused{"line_break", "Zm9v\nYmFy"},
                                         Refused{"leading_blank", " Zm9v"}, Refused{"url_alphabet", "-_-_"},
                                         Refused{"impossible_length", "Zm9vY"}, Refused{"three_pads", "Z==="}),
                         [](const auto& tc) { return tc.param.name; });

class Base64UrlRefuses : public testing::TestWithParam<Refused> {};
TEST_P(Base64UrlRefuses, Text) { EXPECT_FALSE(base64url_decode(GetParam().text).has_value()); }
// A single character left after whole groups, as in "Zm9vY", carries six bits and can't make a
// byte.
INSTANTIATE_TEST_SUITE_P(Cases, Base64UrlRefuses,
                         testing::Values(Refused{"padding", "Zg=="}, Refused{"one_pad", "Zm8="},
                                         Refused{"standard_alphabet", "+/+/"}, Refused{"one_char_group", "Zm9vY"},
                                         Refused{"single_char", "Z"}, Refused{"trailing_bits", "Zh"},
                                         Refused{"trailing_bits_three", "Zm9"}, Refused{"blank", "Zm 9v"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(Base64, UrlPaddingModes) {
  EXPECT_EQ(base64url_decode("Zg==", Base64Padding::Optional).value(), "f");
  EXPECT_EQ(base64url_decode("Zg", Base64Padding::Optional).value(), "f");
  EXPECT_EQ(base64url_decode("Zg==", Base64Padding::Required).value(), "f");
  EXPECT_FALSE(base64url_decode("Zg", Base64Padding::Required).has_value());
  // Optional means full padding or none; one pad where two belong is still refused.
  EXPECT_FALSE(base64url_decode("Zg=", Base64Padding::Optional).has_value());
  EXPECT_EQ(base64url_decode("").value(), "");
  EXPECT_EQ(base64_decode("").value(), "");
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 modulo 3, so successive lengths 0, 37, 74 go through all three group
  // endings.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string_view part(all.data(), len);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
    EXPECT_EQ(base64url_decode(base64url_encode(part)).value(), part);
  }
}

}  // namespace
}  // namespace zorvi::base
