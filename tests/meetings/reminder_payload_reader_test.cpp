// The reminder payload as the record reader reads it.
#include <gtest/gtest.h>

#include "meetings/reminder_payload.h"
#include "platform/record_reader.h"

namespace zorvi::meetings {
namespace {

using namespace ::zorvi::platform;

using platform::Json;

TEST(RecordReader, RequiredFieldsAndPositionalForms) {
  using meetings::ReminderPayload;
  auto by_position = ReminderPayload::read_json(Json::array({"Weekly sync", "09:30", 5}));
  ASSERT_TRUE(by_position.has_value()) << by_position.error();
  EXPECT_EQ(by_position->lead_minutes, 5u);
  EXPECT_FALSE(by_position->meeting_url.has_value());
  EXPECT_EQ(ReminderPayload::read_json(Json::array({"t", "s"})).error(),
            "invalid length 2, expected struct ReminderPayload with 5 elements");
  EXPECT_EQ(ReminderPayload::read_json(Json{{"title", "t"}, {"start", "s"}}).error(), "missing field `leadMinutes`");
  EXPECT_EQ(ReminderPayload::read_json(Json{{"title", "t"}, {"start", "s"}, {"leadMinutes", 5.0}}).error(),
            "invalid type: floating point `5.0`, expected u32");
  auto with_nulls = ReminderPayload::read_json(
      Json{{"title", "t"}, {"start", "s"}, {"leadMinutes", 0}, {"meetingUrl", nullptr}, {"location", "Room 1"}});
  ASSERT_TRUE(with_nulls.has_value());
  EXPECT_EQ(with_nulls->location, "Room 1");
}

// A key that is read fails as soon as it is met; missing keys are reported after the walk.
TEST(RecordReader, TypeErrorsComeBeforeMissingFields) {
  using meetings::ReminderPayload;
  EXPECT_EQ(ReminderPayload::read_json(Json{{"start", 3}}).error(), "invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace zorvi::meetings
