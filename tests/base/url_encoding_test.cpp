#include "base/url_encoding.h"

#include <gtest/gtest.h>

namespace zorvi::base {
namespace {

TEST(PercentEncoding, ComponentKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a b/c:d?e#f&g=h+i%"), "a%20b%2Fc%3Ad%3Fe%23f%26g%3Dh%2Bi%25");
  EXPECT_EQ(percent_encode_component("openid email profile"), "openid%20email%20profile");
  EXPECT_EQ(percent_encode_component("\xC3\xA9\xFF"), "%C3%A9%FF");
  EXPECT_EQ(percent_encode_component(std::string("\0\x7F", 2)), "%00%7F");
}

TEST(PercentEncoding, PathKeepsSlashes) {
  EXPECT_EQ(percent_encode_path("/a b/\xC3\xA9/c?d"), "/a%20b/%C3%A9/c%3Fd");
}

TEST(PercentDecoding, DecodesOnlyWellFormedEscapes) {
  EXPECT_EQ(percent_decode("%41%2f%2F%e9"), "A//\xE9");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("100%25"), "100%");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode_lossy("%FFok%C3%A9"), "\xEF\xBF\xBDok\xC3\xA9");
}

struct FormCase {
  const char* name;
  std::string text;
  FormPairs expected;
};

class FormParseTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormParseTest, Parses) { EXPECT_EQ(parse_form_urlencoded(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormParseTest,
    testing::Values(FormCase{"empty", "", {}}, FormCase{"pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                    FormCase{"empty_pieces_skipped", "&&a=1&&&b=&", {{"a", "1"}, {"b", ""}}},
                    FormCase{"no_equals_is_empty_value", "token", {{"token", ""}}},
                    FormCase{"first_equals_splits", "a=b=c", {{"a", "b=c"}}},
                    FormCase{"empty_name", "=x", {{"", "x"}}},
                    FormCase{"plus_is_blank", "a+b=c+d", {{"a b", "c d"}}},
                    FormCase{"escaped_plus_stays_plus", "token=%2B+x", {{"token", "+ x"}}},
                    FormCase{"bad_escape_kept", "a=%zz%", {{"a", "%zz%"}}},
                    FormCase{"invalid_utf8_replaced", "x=%FF", {{"x", "\xEF\xBF\xBD"}}},
                    FormCase{"repeats_kept_in_order", "t=1&t=2", {{"t", "1"}, {"t", "2"}}},
                    FormCase{"escaped_separators", "a%26b=c%3Dd", {{"a&b", "c=d"}}}),
    [](const auto& tc) { return tc.param.name; });

TEST(FormEncoding, SerializesLikeHtmlForms) {
  EXPECT_EQ(serialize_form_urlencoded({{"grant_type", "refresh_token"}, {"refresh_token", "a+b c"}}),
            "grant_type=refresh_token&refresh_token=a%2Bb+c");
  EXPECT_EQ(serialize_form_urlencoded({{"\xC3\xA9", "*-._~!'()"}}), "%C3%A9=*-._%7E%21%27%28%29");
  EXPECT_EQ(serialize_form_urlencoded({}), "");
  EXPECT_EQ(serialize_form_urlencoded({{"", ""}, {"a", ""}}), "=&a=");
}

TEST(FormEncoding, RoundTrips) {
  FormPairs pairs{{"a b", "c&d=e"}, {"+", "%"}, {"", "x"}, {"\xF0\x9F\x98\x80", "\n"}};
  EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}  // namespace
}  // namespace zorvi::base
