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

class TimeZone {
 public:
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
  TimeZone(const date::time_zone* zone, std::int64_t fixed_offset) : zone_(zone), fixed_offset_(fixed_offset) {}

  const date::time_zone* zone_;  // null for a fixed-offset zone the library does not load
  std::int64_t fixed_offset_;
};

bool is_known_time_zone(std::string_view name);

}  // namespace zorvi::scheduler
