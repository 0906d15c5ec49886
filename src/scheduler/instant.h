#pragma once
// Instants of the task records. Whole seconds are kept apart from the nanoseconds, so every run
// time a user can write (years 0000 to 9999, any offset) is held exactly; a nanosecond count in
// 64 bits would end in 2262.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace zorvi::scheduler {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 to 999'999'999

  static Instant from_system(base::SystemTime time);
  // Saturates at the ends of the system clock's range.
  base::SystemTime to_system() const;

  Instant plus_seconds(std::int64_t count) const { return {seconds + count, nanos}; }

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// b - a, saturating at the ends of the nanosecond range.
std::chrono::nanoseconds difference(Instant a, Instant b);

// RFC 3339 as the task records take it: "YYYY-MM-DD", "T" (or "t" or one blank), "hh:mm:ss", an
// optional fraction of one or more digits (read to the nanosecond, further digits skipped), then
// "Z"/"z" or "+hh:mm"/"-hh:mm" up to 23:59. The date must exist; a leap second :60 reads as :59
// plus one second.
std::optional<Instant> parse_timestamp(std::string_view text);

// The records' own form: UTC, seconds always, the fraction left out when zero, else 3, 6 or 9
// digits (the fewest that are exact), and the offset "+00:00", never "Z".
std::string format_timestamp(Instant instant);

}  // namespace zorvi::scheduler
