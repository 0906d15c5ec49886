#pragma once
// The fields of an RFC 3339 date-time, scanned once for every reader of time stamps; each reader
// turns them into its own time type and words its own failures.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::base {

struct Rfc3339Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;  // second 60 is a leap second
  std::uint32_t nanos = 0;               // digits past the ninth are dropped
  int offset_minutes = 0;                // east of UTC; "Z" is 0
};

// Where a text stops being an RFC 3339 date-time, in the order the scan meets it.
enum class Rfc3339Fault {
  Date,          // not "YYYY-MM-DD"
  Separator,     // not "T", "t" or " " after the date
  Time,          // not "hh:mm:ss"
  Fraction,      // a "." without digits
  Offset,        // not "Z", "z" or "+hh:mm" / "-hh:mm"
  OffsetRange,   // offset hours past 23 or minutes past 59
  Trailing,      // anything after the offset
  NoSuchDate,    // "2026-02-30"
  TimeRange,     // hours past 23, minutes past 59, seconds past 60
};

std::expected<Rfc3339Fields, Rfc3339Fault> scan_rfc3339(std::string_view text);

// The writers' half: "YYYY-MM-DDThh:mm:ss" in UTC for a count of days since 1970-01-01 and a
// second of that day (0 to 86399); a year before 0 gets a "-".
void append_rfc3339_date_time(std::string& out, std::int64_t days, std::int64_t second_of_day);
// "." and 3, 6 or 9 digits, the fewest that show `nanos` exactly; nothing for 0.
void append_rfc3339_fraction(std::string& out, std::uint32_t nanos);
// "." and the milliseconds of `nanos` in 3 digits, always.
void append_rfc3339_millis(std::string& out, std::uint32_t nanos);

}  // namespace zorvi::base
