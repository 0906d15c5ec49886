// The record reader and the JSON reader's messages inside records.
#include <gtest/gtest.h>

#include "platform/record_reader.h"

namespace zorvi::platform {
namespace {

using platform::Json;

// The wording depends on the count: none, one alone, two joined by "or", and from three a comma
// list after "one of".
TEST(JsonReader, VariantListsReadAsSentences) {
  std::vector<std::string_view> names = {"item", "separator", "submenu"};
  EXPECT_EQ(json_reader::one_of(std::span(names).first(0)), "there are no variants");
  EXPECT_EQ(json_reader::one_of(std::span(names).first(1)), "`item`");
  EXPECT_EQ(json_reader::one_of(std::span(names).first(2)), "`item` or `separator`");
  EXPECT_EQ(json_reader::one_of(names), "one of `item`, `separator`, `submenu`");
  EXPECT_EQ(json_reader::unknown_variant("Item", std::span(names).first(2)),
            "unknown variant `Item`, expected `item` or `separator`");
}

// A whole number reads as either type, but a number written with a fraction never reads as an
// integer, even when it is whole: 5.0 is refused as u32.
TEST(JsonReader, IntegersAndFloatsStayApart) {
  struct Case {
    Json value;
    std::string u32;  // empty: read
    std::string f64;
  };
  // 4294967295 is the largest u32 and one more is out of range, which is reported as an invalid
  // value, while a wrong kind of JSON value is an invalid type.
  const Case cases[] = {
      {5, "", ""},
      {Json::parse("4294967295"), "", ""},
      {Json::parse("4294967296"), "invalid value: integer `4294967296`, expected u32", ""},
      {-1, "invalid value: integer `-1`, expected u32", ""},
      {2.5, "invalid type: floating point `2.5`, expected u32", ""},
      {Json::parse("5.0"), "invalid type: floating point `5.0`, expected u32", ""},
      {"5", "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected f64"},
      {nullptr, "invalid type: null, expected u32", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto as_u32 = ValueReader<std::uint32_t>::read(c.value);
    // Success is mapped to an empty string, so one comparison checks both outcomes and `error()`
    // is called only on a failed read.
    EXPECT_EQ(as_u32 ? std::string() : as_u32.error(), c.u32);
    auto as_f64 = ValueReader<double>::read(c.value);
    EXPECT_EQ(as_f64 ? std::string() : as_f64.error(), c.f64);
  }
  // This is the largest unsigned 64-bit number, so it parses as an integer but does not fit i64.
  EXPECT_EQ(ValueReader<std::int64_t>::read(Json::parse("18446744073709551615")).error(),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(*ValueReader<std::int64_t>::read(Json::parse("-9223372036854775808")), INT64_MIN);
}

TEST(JsonReader, ControlCharactersInStringsAreEscaped) {
  // The literal is split because a hex escape takes every hex digit after it, and the "b" would
  // otherwise become part of it.
  EXPECT_EQ(json_reader::describe(Json("a\x01" "b\\")), "string \"a\\u{1}b\\\\\"");
  EXPECT_EQ(json_reader::describe(Json("tab\there")), "string \"tab\\there\"");
  // Bytes of multi-byte UTF-8 characters are not control characters and pass through unchanged.
  EXPECT_EQ(json_reader::describe(Json("\xc3\xa9t\xc3\xa9")), "string \"\xc3\xa9t\xc3\xa9\"");
}

struct Entry {
  std::string kind;
  std::string id;
  static ReadResult<Entry> read_json(const Json& value) {
    // `item` has to stay static: the lambda below captures nothing and can name it only because of
    // that.
    static const auto item = RecordReader<Entry>("Item").field("id", &Entry::id).object_only();
    static const auto reader = TaggedReader<Entry>("Entry", "kind")
                                   .variant("item", [](const Json& v) {
                                     auto e = item.read(v);
                                     // The item reader fills in `id` alone, so the kind is set
                                     // here, and only after a successful read, as a failed result
                                     // holds no entry.
                                     if (e) e->kind = "item";
                                     return e;
                                   })
                                   .variant("separator", [](const Json&) { return ReadResult<Entry>(Entry{"separator", ""}); });
    return reader.read(value);
  }
};

TEST(RecordReader, TaggedRecordsNameTheirKind) {
  // The separator variant ignores the rest of its record, so an `id` of the wrong type does no
  // harm.
  EXPECT_EQ(Entry::read_json(Json{{"kind", "separator"}, {"id", 5}})->kind, "separator");
  // The tag is found wherever it stands in the record, here after `id`.
  EXPECT_EQ(Entry::read_json(Json{{"id", "x"}, {"kind", "item"}})->id, "x");
  EXPECT_EQ(Entry::read_json(Json{{"kind", "Item"}}).error(), "unknown variant `Item`, expected `item` or `separator`");
  EXPECT_EQ(Entry::read_json(Json{{"id", "x"}}).error(), "missing field `kind`");
  EXPECT_EQ(Entry::read_json(Json{{"kind", "item"}}).error(), "missing field `id`");
  EXPECT_EQ(Entry::read_json(Json::array({"item"})).error(), "invalid type: sequence, expected internally tagged enum Entry");
  // One bad element fails the whole list with that element's own message, although the first one
  // reads well.
  auto list = ValueReader<std::vector<Entry>>::read(Json::array({Json{{"kind", "separator"}}, Json{{"kind", 1}}}));
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected variant identifier");
  // An empty object is not accepted as an empty list.
  EXPECT_EQ(ValueReader<std::vector<Entry>>::read(Json::object()).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace zorvi::platform
