// The record reader and the JSON reader's messages inside records.
#include <gtest/gtest.h>

#include "browser/browser_settings.h"
#include "meetings/reminder_payload.h"
#include "scheduler/task_records.h"
#include "scheduler/tasks_settings.h"
#include "platform/record_reader.h"

namespace zorvi::shell {
namespace {

using namespace ::zorvi::platform;

using platform::OrderedJson;

// The phrase depends on how many names are passed: none gives a fixed sentence, one stands alone,
// two are joined by `or`, and three become a comma list behind `one of`. unknown_variant puts the
// same phrase after `expected`.
TEST(JsonReader, VariantListsReadAsSentences) {
  std::vector<std::string_view> names = {"item", "separator", "submenu"};
  EXPECT_EQ(json_reader::one_of(std::span(names).first(0)), "there are no variants");
  EXPECT_EQ(json_reader::one_of(std::span(names).first(1)), "`item`");
  EXPECT_EQ(json_reader::one_of(std::span(names).first(2)), "`item` or `separator`");
  EXPECT_EQ(json_reader::one_of(names), "one of `item`, `separator`, `submenu`");
  EXPECT_EQ(json_reader::unknown_variant("Item", std::span(names).first(2)),
            "unknown variant `Item`, expected `item` or `separator`");
}

// Each value is read both as u32 and as f64. An integer is accepted where a float is wanted, but a
// float is refused where an integer is wanted, even `5.0`, which has no fraction to lose.
TEST(JsonReader, IntegersAndFloatsStayApart) {
  struct Case {
    OrderedJson value;
    std::string u32;  // empty: read
    std::string f64;
  };
  // 4294967295 is the largest u32 and reads. 4294967296 is one past it and gives "invalid value",
  // because the kind is right and only the range is wrong; a float, a string or null gives
  // "invalid type" instead.
  const Case cases[] = {
      {5, "", ""},
      {OrderedJson::parse("4294967295"), "", ""},
      {OrderedJson::parse("4294967296"), "invalid value: integer `4294967296`, expected u32", ""},
      {-1, "invalid value: integer `-1`, expected u32", ""},
      {2.5, "invalid type: floating point `2.5`, expected u32", ""},
      {OrderedJson::parse("5.0"), "invalid type: floating point `5.0`, expected u32", ""},
      {"5", "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected f64"},
      {nullptr, "invalid type: null, expected u32", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto as_u32 = ValueReader<std::uint32_t>::read(c.value);
    // Success is turned into an empty string, so one comparison covers both outcomes and error()
    // is asked for only after a failed read.
    EXPECT_EQ(as_u32 ? std::string() : as_u32.error(), c.u32);
    auto as_f64 = ValueReader<double>::read(c.value);
    EXPECT_EQ(as_f64 ? std::string() : as_f64.error(), c.f64);
  }
  // This is 2^64 - 1, above the i64 maximum of 9223372036854775807. The message has to show it as
  // an unsigned number; pushed through a signed type it would print as -1.
  EXPECT_EQ(ValueReader<std::int64_t>::read(OrderedJson::parse("18446744073709551615")).error(),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(*ValueReader<std::int64_t>::read(OrderedJson::parse("-9223372036854775808")), INT64_MIN);
}

TEST(JsonReader, ControlCharactersInStringsAreEscaped) {
  EXPECT_EQ(json_reader::describe(OrderedJson("a\x01" "b\\")), "string \"a\\u{1}b\\\\\"");
  EXPECT_EQ(json_reader::describe(OrderedJson("tab\there")), "string \"tab\\there\"");
  // Bytes above 0x7f are not control characters: both two-byte UTF-8 letters pass through
  // unchanged.
  EXPECT_EQ(json_reader::describe(OrderedJson("\xc3\xa9t\xc3\xa9")), "string \"\xc3\xa9t\xc3\xa9\"");
}

// All keys optional with defaults, nothing coerced, array form by position.
TEST(RecordReader, BrowserSettingsFollowTheirReadingRules) {
  using browser::BrowserSettings;
  // A row expects either a record in `read` or, when that is nullopt, the exact text in `error`.
  struct Case {
    OrderedJson value;
    std::optional<BrowserSettings> read;
    std::string error;
  };
  // A missing key takes its default, but a null does not count as missing, so a null `profile`
  // fails. Unknown keys such as `other` are skipped. An array may stop early, as `[true, "p"]`
  // leaves the third field empty, but four elements for three fields are too many.
  const Case cases[] = {
      {OrderedJson::object(), BrowserSettings{}, ""},
      {OrderedJson{{"headless", true}}, BrowserSettings{true, "", ""}, ""},
      {OrderedJson{{"profile", "work"}, {"other", nullptr}}, BrowserSettings{false, "work", ""}, ""},
      {OrderedJson{{"headless", true}, {"profile", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {OrderedJson{{"headless", "true"}}, std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {OrderedJson::array({true, "p"}), BrowserSettings{true, "p", ""}, ""},
      {OrderedJson::array(), BrowserSettings{}, ""},
      {OrderedJson::array({true, "p", "c", 4}), std::nullopt, "invalid length 4, expected fewer elements in array"},
      {OrderedJson("x"), std::nullopt, "invalid type: string \"x\", expected struct BrowserSettings"},
      {nullptr, std::nullopt, "invalid type: null, expected struct BrowserSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = BrowserSettings::read_json(c.value);
    if (c.read) {
      // ASSERT rather than EXPECT, since the next line dereferences the result and must not run
      // after a failed read.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Defaults are written out rather than dropped, and comparing the dumped text also pins the key
  // order.
  EXPECT_EQ(BrowserSettings{}.to_json().dump(), R"({"headless":false,"profile":"","profileConsentAt":""})");
}

// Unlike the browser settings, these records have fields without a default, so an empty object or
// a too short array is an error that names the field or the length.
TEST(RecordReader, RequiredFieldsAndPositionalForms) {
  using scheduler::TasksSettings;
  EXPECT_EQ(TasksSettings::read_json(OrderedJson::object()).error(), "missing field `launchAtLogin`");
  EXPECT_TRUE(TasksSettings::read_json(OrderedJson::array({true}))->launch_at_login);
  EXPECT_EQ(TasksSettings::read_json(OrderedJson::array()).error(), "invalid length 0, expected struct TasksSettings with 1 element");
  EXPECT_EQ(TasksSettings::read_json(OrderedJson{{"launchAtLogin", 1}}).error(), "invalid type: integer `1`, expected a boolean");

  using meetings::ReminderPayload;
  // Three elements fill the title, start and lead minutes. The two optional fields at the end may
  // be left off, which is why this reads while the two-element array below does not.
  auto by_position = ReminderPayload::read_json(OrderedJson::array({"Weekly sync", "09:30", 5}));
  ASSERT_TRUE(by_position.has_value()) << by_position.error();
  EXPECT_EQ(by_position->lead_minutes, 5u);
  EXPECT_FALSE(by_position->meeting_url.has_value());
  // The message counts all five fields, although three elements would have been enough.
  EXPECT_EQ(ReminderPayload::read_json(OrderedJson::array({"t", "s"})).error(),
            "invalid length 2, expected struct ReminderPayload with 5 elements");
  EXPECT_EQ(ReminderPayload::read_json(OrderedJson{{"title", "t"}, {"start", "s"}}).error(), "missing field `leadMinutes`");
  EXPECT_EQ(ReminderPayload::read_json(OrderedJson{{"title", "t"}, {"start", "s"}, {"leadMinutes", 5.0}}).error(),
            "invalid type: floating point `5.0`, expected u32");
  // Null is accepted for the optional `meetingUrl`, whereas it is a type error for a browser
  // profile, which is a plain string with a default. Zero lead minutes is also a valid value.
  auto with_nulls = ReminderPayload::read_json(
      OrderedJson{{"title", "t"}, {"start", "s"}, {"leadMinutes", 0}, {"meetingUrl", nullptr}, {"location", "Room 1"}});
  ASSERT_TRUE(with_nulls.has_value());
  EXPECT_EQ(with_nulls->location, "Room 1");
}

// A key that is read fails as soon as it is met; missing keys are reported after the walk.
TEST(RecordReader, TypeErrorsComeBeforeMissingFields) {
  using meetings::ReminderPayload;
  // `title` and `leadMinutes` are absent here too, yet the wrong type of `start` is what gets
  // reported.
  EXPECT_EQ(ReminderPayload::read_json(OrderedJson{{"start", 3}}).error(), "invalid type: integer `3`, expected a string");
}

struct Entry {
  std::string kind;
  std::string id;
  // The `kind` tag picks a variant, and that variant's function receives the value. Both readers
  // are static, so they are built on the first call and reused, and the lambda can use `item`
  // without capturing it.
  static ReadResult<Entry> read_json(const OrderedJson& value) {
    static const auto item = RecordReader<Entry>("Item").field("id", &Entry::id).object_only();
    static const auto reader = TaggedReader<Entry>("Entry", "kind")
                                   .variant("item", [](const OrderedJson& v) {
                                     // The item reader fills only `id`, so `kind` is set by hand
                                     // after a successful read. A failed read is returned with its
                                     // own message, such as the missing `id`.
                                     auto e = item.read(v);
                                     if (e) e->kind = "item";
                                     return e;
                                   })
                                   .variant("separator", [](const OrderedJson&) { return ReadResult<Entry>(Entry{"separator", ""}); });
    return reader.read(value);
  }
};

TEST(RecordReader, TaggedRecordsNameTheirKind) {
  // The separator variant never looks at its value, so an `id` of the wrong type does no harm.
  EXPECT_EQ(Entry::read_json(OrderedJson{{"kind", "separator"}, {"id", 5}})->kind, "separator");
  // The tag is found even when it is not the first key.
  EXPECT_EQ(Entry::read_json(OrderedJson{{"id", "x"}, {"kind", "item"}})->id, "x");
  // Variant names are matched with case, so `Item` is not `item`.
  EXPECT_EQ(Entry::read_json(OrderedJson{{"kind", "Item"}}).error(), "unknown variant `Item`, expected `item` or `separator`");
  EXPECT_EQ(Entry::read_json(OrderedJson{{"id", "x"}}).error(), "missing field `kind`");
  EXPECT_EQ(Entry::read_json(OrderedJson{{"kind", "item"}}).error(), "missing field `id`");
  EXPECT_EQ(Entry::read_json(OrderedJson::array({"item"})).error(), "invalid type: sequence, expected internally tagged enum Entry");
  // One bad element fails the whole list. The first entry is fine, the second has a number as its
  // tag, and the list's error is that element's message without an index.
  auto list = ValueReader<std::vector<Entry>>::read(OrderedJson::array({OrderedJson{{"kind", "separator"}}, OrderedJson{{"kind", 1}}}));
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(ValueReader<std::vector<Entry>>::read(OrderedJson::object()).error(), "invalid type: map, expected a sequence");
}

TEST(RecordReader, TaskRecordsNeedObjects) {
  EXPECT_EQ(scheduler::Schedule::read_json(OrderedJson{{"every", 5}}).error(), "missing field `kind`");
  EXPECT_EQ(scheduler::Schedule::read_json(OrderedJson{{"kind", "daily"}}).error(),
            "unknown variant `daily`, expected `once` or `recurring`");
  // An empty array is answered with a length error, not a type error: the array is taken as the
  // positional form and found too short. The bare number below has neither form and fails on its
  // type.
  EXPECT_EQ(scheduler::NewTaskInput::read_json(OrderedJson::array()).error(),
            "invalid length 0, expected struct NewTaskInput with 10 elements");
  EXPECT_EQ(scheduler::ScheduledTask::read_json(OrderedJson(1.5)).error(),
            "invalid type: floating point `1.5`, expected struct ScheduledTask");
}

}  // namespace
}  // namespace zorvi::shell
