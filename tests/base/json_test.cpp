/*
 * Checks the JSON writer and reader against exact text. The write tests build values and compare
 * the compact and the two-space indented form, including what happens to control characters and
 * bytes that are not UTF-8. The read tests go through parse_strict, whose second argument decides
 * whether a repeated key is an error or the last value wins; in the second case an optional list
 * collects where the repeats were. Malformed text and too deep nesting must come back as an error
 * message, not as an exception.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zorvi::base {
namespace {

TEST(JsonWrite, PrettyIsTheFileForm) {
  OrderedJson v = OrderedJson::object();
  v["version"] = 1;
  v["grants"] = OrderedJson::array({OrderedJson{{"id", "x"}, {"write", false}}});
  v["empty_list"] = OrderedJson::array();
  v["empty_map"] = OrderedJson::object();
  // A floating value keeps its ".0" in both forms, so 1460.0 is not written as the integer 1460
  // and reads back with the same type.
  v["size"] = 1460.0;
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"version\": 1,\n"
            "  \"grants\": [\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"write\": false\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"size\": 1460.0\n"
            "}");
  EXPECT_EQ(to_pretty(OrderedJson::array()), "[]");
  EXPECT_EQ(to_compact(v), R"({"version":1,"grants":[{"id":"x","write":false}],"empty_list":[],"empty_map":{},"size":1460.0})");
}

TEST(JsonWrite, SortedJsonKeepsKeyOrderSorted) {
  Json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(to_compact(v), R"({"a":2,"b":1})");
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  // Only the quote, the backslash and characters below 0x20 are escaped, with short forms for
  // newline and tab. DEL (0x7F) and the two bytes of the accented letter go out as they are.
  OrderedJson v = std::string("q\"b\\ \x01\x1f\x7f \xC3\xA9 \n\t");
  EXPECT_EQ(to_compact(v), "\"q\\\"b\\\\ \\u0001\\u001f\x7f \xC3\xA9 \\n\\t\"");
}

TEST(JsonWrite, InvalidUtf8IsRepairedOrRefused) {
  OrderedJson v = {{"path", std::string("a\xFF")}};
  // The lenient writer replaces the stray byte 0xFF with U+FFFD, which is EF BF BD in UTF-8. The
  // checked writer returns no value for the same input, so a caller can avoid storing altered
  // text.
  EXPECT_EQ(to_compact(v), "{\"path\":\"a\xEF\xBF\xBD\"}");
  EXPECT_FALSE(to_pretty_checked(v).has_value());
  EXPECT_EQ(to_pretty_checked(OrderedJson{{"a", 1}}).value(), "{\n  \"a\": 1\n}");
}

TEST(JsonRead, KeepsOrderAndTypes) {
  auto v = parse_strict(R"( {"z": 1, "a": [true, null, -2, 18446744073709551615, 1.5, "s"]} )", true);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->begin().key(), "z");
  // This is the largest unsigned 64-bit value. Read as a double it would lose its last digits, so
  // it has to stay an integer.
  EXPECT_EQ((*v)["a"][3].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["a"][2].is_number_integer());
  EXPECT_EQ(to_compact(*v), R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5,"s"]})");
}

TEST(JsonRead, RefusesDuplicateKeysWhenAskedWithPosition) {
  auto v = parse_strict("{\n  \"a\": 1,\n  \"a\": 2\n}", true);
  ASSERT_FALSE(v.has_value());
  // The column is that of the repeated key's closing quote: two spaces, then the opening quote in
  // column 3, the letter in 4 and the quote in 5.
  EXPECT_EQ(v.error(), "duplicate key \"a\" at line 3, column 5");

  auto nested = parse_strict(R"({"x": {"k": 1}, "y": {"k": 2, "k": 3}})", true);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().find("duplicate key \"k\""), std::string::npos);

  // The same key in sibling objects is no repeat.
  EXPECT_TRUE(parse_strict(R"([{"k": 1}, {"k": 2}])", true).has_value());
}

TEST(JsonRead, LastDuplicateWinsWhenAllowed) {
  auto v = parse_strict(R"({"a": 1, "b": 2, "a": 3})", false);
  ASSERT_TRUE(v.has_value()) << v.error();
  // The later value replaces the earlier one in place, so "a" stays ahead of "b" although its
  // final value came last.
  EXPECT_EQ(to_compact(*v), R"({"a":3,"b":2})");
}

// Where repeats were allowed, each is still named, so a reader that must refuse them can.
TEST(JsonRead, RepeatedKeysAreNamedByPointer) {
  std::vector<std::string> repeated;
  auto v = parse_strict(R"({"a":1,"p":{"t":1,"t":2,"l":[0,{"k":1,"k":2}],"a/b~":1,"a/b~":2},"a":3})", false, &repeated);
  ASSERT_TRUE(v.has_value()) << v.error();
  // Repeats are listed in the order the text reaches them, as JSON pointers: array members by
  // index, and in a key "/" becomes "~1" and "~" becomes "~0". The outer "a" comes last because
  // its second use ends the text.
  EXPECT_EQ(repeated, (std::vector<std::string>{"/p/t", "/p/l/1/k", "/p/a~1b~0", "/a"}));
  repeated.clear();
  ASSERT_TRUE(parse_strict(R"([{"k":1},{"k":2}])", false, &repeated).has_value());
  EXPECT_TRUE(repeated.empty());
}

// Small and large objects are checked alike: every repeat is found, whichever key it repeats
// and however many keys came between, and the object keeps its first order.
TEST(JsonRead, RepeatsAreFoundInObjectsOfEverySize) {
  for (int size : {1, 2, 15, 16, 17, 40, 300}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    std::string expected = "{";
    std::vector<std::string> expected_repeats;
    for (int i = 0; i < size; ++i) {
      text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
      // Every seventh key is repeated at once, and the first one again at the end.
      if (i % 7 == 3) {
        text += ",\"k" + std::to_string(i) + "\":-1";
        expected_repeats.push_back("/k" + std::to_string(i));
      }
      expected += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + (i % 7 == 3 ? "-1" : std::to_string(i));
    }
    text += ",\"k0\":\"last\"}";
    expected_repeats.push_back("/k0");
    // Swaps the first member's value for "last" by keeping everything from the first comma on.
    // With size 1 there is no comma, so the rest is empty and the closing brace follows directly.
    expected = "{\"k0\":\"last\"" + expected.substr(expected.find(',') == std::string::npos ? expected.size() : expected.find(',')) + "}";

    std::vector<std::string> repeated;
    auto v = parse_strict(text, false, &repeated);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(to_compact(*v), expected);
    EXPECT_EQ(repeated, expected_repeats);
    auto refused = parse_strict(text, true);
    ASSERT_FALSE(refused.has_value());
    // A strict parse stops at the first repeat. That is k3 once the object has more than three
    // keys; in the smaller ones only the closing k0 repeats.
    EXPECT_TRUE(refused.error().starts_with("duplicate key \"k" + std::to_string(size > 3 ? 3 : 0) + "\"")) << refused.error();
  }
}

struct BadJson {
  const char* name;
  std::string text;
  std::string fragment;  // expected somewhere in the message
};

class JsonReadRefuses : public testing::TestWithParam<BadJson> {};

TEST_P(JsonReadRefuses, WithItsPosition) {
  auto v = parse_strict(GetParam().text, false);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find(GetParam().fragment), std::string::npos) << v.error();
  // The library's own exception prefix must not leak into the message that callers see.
  EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
}

// Columns count from 1 and name the offending character: in "[1,]" that is the bracket in column
// 4. The case names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JsonReadRefuses,
                         testing::Values(BadJson{"empty", "", "line 1, column 1"},
                                         BadJson{"trailing_content", "[1] x", "line 1, column 5"},
                                         BadJson{"second_value", "{} {}", "line 1, column 4"},
                                         BadJson{"bad_literal", "{\n  \"a\": tru\n}", "line 2"},
                                         BadJson{"trailing_comma", "[1,]", "line 1, column 4"},
                                         BadJson{"invalid_utf8", "[\"\xFF\"]", "line 1"},
                                         BadJson{"comment", "[1] // no", "line 1"},
                                         BadJson{"single_quotes", "['a']", "line 1, column 2"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(JsonRead, AllowsPlainWhiteSpaceAround) {
  EXPECT_TRUE(parse_strict(" \t\r\n[1]\n\t ", true).has_value());
}

TEST(JsonRead, BoundsNesting) {
  // The limit itself is still accepted; one more level is refused.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_strict(ok, true).has_value());
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto v = parse_strict(deep, true);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find("recursion limit exceeded"), std::string::npos) << v.error();
  // Far deeper input must fail cleanly too, not exhaust the stack.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '['), false).has_value());
}

}  // namespace
}  // namespace zorvi::base
