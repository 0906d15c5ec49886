#pragma once
// When a task runs: once at an instant, or by a recurrence rule in a time zone; the JSON form of
// both, the checks a schedule passes before it is stored, and its next run instant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/record_reader.h"
#include "scheduler/instant.h"
#include "scheduler/stored_json.h"

namespace zorvi::scheduler {

enum class RecurrenceFreq { Daily, Weekly, Monthly, Interval };

std::string_view freq_name(RecurrenceFreq freq);

struct RecurrenceRule {
  RecurrenceFreq freq = RecurrenceFreq::Daily;
  std::optional<std::string> at_time;
  std::optional<std::vector<std::uint8_t>> by_weekday;  // 0 = Sunday ... 6 = Saturday
  std::optional<std::uint8_t> by_monthday;
  std::optional<std::uint32_t> every_minutes;
  std::string tz;

  bool operator==(const RecurrenceRule&) const = default;

  static platform::ReadResult<RecurrenceRule> read_stored(StoredValue value);
  static platform::ReadResult<RecurrenceRule> read_json(const platform::OrderedJson& value);
  platform::OrderedJson to_json() const;
  void write(JsonTextWriter& out) const;
};

struct Schedule {
  struct Once {
    std::string run_at;  // kept as the user wrote it, any offset
    bool operator==(const Once&) const = default;
  };
  std::variant<Once, RecurrenceRule> body;

  static Schedule once(std::string run_at) { return Schedule{Once{std::move(run_at)}}; }
  static Schedule recurring(RecurrenceRule rule) { return Schedule{std::move(rule)}; }

  const Once* as_once() const { return std::get_if<Once>(&body); }
  const RecurrenceRule* as_rule() const { return std::get_if<RecurrenceRule>(&body); }

  bool operator==(const Schedule&) const = default;

  // {"kind": "once", "runAt": ...} or {"kind": "recurring", "rule": {...}}, "kind" anywhere, or
  // the positional [kind, body]. In stored text a repeated "kind", body key or rule key fails.
  static platform::ReadResult<Schedule> read_stored(StoredValue value);
  static platform::ReadResult<Schedule> read_json(const platform::OrderedJson& value);
  // "kind" first, then the body key.
  platform::OrderedJson to_json() const;
  void write(JsonTextWriter& out) const;
};

inline constexpr std::string_view kInvalidRunTime = "Invalid run time.";
inline constexpr std::string_view kUnknownTimezone = "Unknown timezone.";
inline constexpr std::string_view kTimeRequired = "A time (HH:MM) is required.";
inline constexpr std::string_view kPickWeekday = "Pick at least one weekday.";
inline constexpr std::string_view kMonthdayRange = "Day of month must be 1\xE2\x80\x93" "31.";
inline constexpr std::string_view kIntervalNeedsCount = "Interval needs a minute count.";
inline constexpr std::string_view kIntervalMinimumTemplate = "Interval must be at least {} minutes.";
inline constexpr std::uint32_t kMinIntervalMinutes = 15;

// nullopt, or kTimeRequired: exactly "H:M" with both parts unsigned decimal numbers (one leading
// "+" allowed, leading zeros too), hour at most 23, minute at most 59.
std::optional<std::string> validate_at_time(const std::optional<std::string>& at_time);

// nullopt, or the first of the messages above that applies.
std::optional<std::string> validate_schedule(const Schedule& schedule);

// The wall-clock time of a stored atTime as the next-run computation reads it: hour before the
// first ":", minute up to a second ":" (the rest ignored). Seconds after midnight, or nullopt.
std::optional<std::int64_t> read_time_of_day(std::string_view at_time);

// The next instant strictly after `now`: a one-time schedule's runAt; now plus the interval; or
// the first day of 400 local days from today that passes the rule's filter, at its time of day in
// its zone (a time that occurs twice takes the first; one in a gap moves an hour on).
std::optional<Instant> compute_next_run(const Schedule& schedule, Instant now);

// For an interval rule, anchor + k * interval for the smallest k >= 1 after `now`; otherwise
// compute_next_run.
std::optional<Instant> next_run_after(const Schedule& schedule, Instant anchor, Instant now);

}  // namespace zorvi::scheduler
