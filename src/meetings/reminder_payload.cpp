/*
 * Reads a reminder's JSON into its struct through a table that pairs each JSON name with a member.
 */
#include "meetings/reminder_payload.h"

namespace zorvi::meetings {

platform::ReadResult<ReminderPayload> ReminderPayload::read_json(const platform::OrderedJson& value) {
  using platform::Absent;
  // Built on the first call and reused. The fields stand in the order of the positional form, so
  // keep that order.
  static const auto reader = platform::RecordReader<ReminderPayload>("ReminderPayload")
                                 .field("title", &ReminderPayload::title)
                                 .field("start", &ReminderPayload::start)
                                 .field("leadMinutes", &ReminderPayload::lead_minutes)
                                 .field("meetingUrl", &ReminderPayload::meeting_url, Absent::TakeDefault)
                                 .field("location", &ReminderPayload::location, Absent::TakeDefault);
  return reader.read(value);
}

}  // namespace zorvi::meetings
