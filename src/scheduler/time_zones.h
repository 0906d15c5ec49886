#pragma once
// The zones a schedule may name: exactly the zone and link names of the system's tzdata.zi,
// matched case-sensitively. The files beside them that are no zones of the database
// ("localtime", "posixrules", "posix/...", "right/...") are refused.
#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace zorvi::scheduler {

// The rule a zone file's footer gives for the years after its last transition (POSIX TZ form,
// "CET-1CEST,M3.5.0,M10.5.0/3"), for zones that still change their clocks.
struct PosixZoneRule {
  struct Change {
    enum class Kind { JulianNoLeap, ZeroBasedDay, MonthWeekDay } kind = Kind::MonthWeekDay;
    int day = 0;    // Jn: 1 to 365; n: 0 to 365
    int month = 0;  // Mm.w.d
    int week = 0;   // 1 to 5, 5 the last
    int weekday = 0;  // 0 = Sunday
    std::int64_t time = 7200;  // seconds after local midnight, -167 h to 167 h
  };
  std::int64_t standard_offset = 0;  // seconds east of UTC
  std::int64_t daylight_offset = 0;
  Change start;  // told in standard time
  Change end;    // told in daylight time

  // nullopt for text that is no POSIX TZ rule, or one without daylight saving or without dates.
  static std::optional<PosixZoneRule> parse(std::string_view text);
  std::int64_t offset_at(std::int64_t utc_seconds) const;
};

class TimeZone {
 public:
  // Past the zone file's last transition, its footer's rule holds.
  struct Continuation {
    std::int64_t table_end = 0;  // the last transition, UTC
    PosixZoneRule rule;
  };

  // nullopt when `name` is not a zone or link of the database.
  static std::optional<TimeZone> find(std::string_view name);

  // The UTC offset in force at a UTC instant, in seconds.
  std::int64_t offset_at(std::int64_t utc_seconds) const;

  // The UTC instants at which the wall clock shows `local_seconds` (seconds since 1970-01-01
  // 00:00 local): none in a gap, two when the clocks went back; `first` is the earlier.
  struct Resolution {
    int count = 0;
    std::int64_t first = 0;
  };
  Resolution resolve(std::int64_t local_seconds) const;

 private:
  TimeZone(const date::time_zone* zone, std::int64_t fixed_offset, const Continuation* continuation = nullptr)
      : zone_(zone), fixed_offset_(fixed_offset), continuation_(continuation) {}

  const date::time_zone* zone_;  // null for a fixed-offset zone the library does not load
  std::int64_t fixed_offset_;
  const Continuation* continuation_;  // lives as long as the process; null when the table is all
};

bool is_known_time_zone(std::string_view name);

}  // namespace zorvi::scheduler
