#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::meetings {

// The argument of show_meeting_reminder.
struct ReminderPayload {
  std::string title;
  std::string start;
  std::uint32_t lead_minutes = 0;
  std::optional<std::string> meeting_url;
  std::optional<std::string> location;

  // Also read by position, [title, start, leadMinutes, meetingUrl?, location?].
  static platform::ReadResult<ReminderPayload> read_json(const platform::OrderedJson& value);
};

}  // namespace zorvi::meetings
