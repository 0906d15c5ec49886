/*
 * Runs the RFC 3339 scanner over a table of timestamps. Each row gives either the fields expected
 * or the fault that names the part of the text that failed, and the loop checks whichever one the
 * row has.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace zorvi::base {
namespace {

TEST(ScanRfc3339, FieldsAndFaults) {
  using F = Rfc3339Fault;
  struct Case {
    const char* text;
    std::optional<Rfc3339Fields> fields;
    std::optional<F> fault;
  };
  // The time fields stay as written and the offset is kept beside them in signed minutes: +05:30
  // is 5 * 60 + 30 = 330, and -00:45 keeps its sign although the hour is zero. A fraction is
  // scaled to nanoseconds, so ".5" gives 500'000'000, and digits after the ninth do not count.
  // Second 60 is accepted for leap seconds, 61 is not. February 29 passes in 2024 but not in 2026.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 0, 0}, {}},
      {"2026-01-02t03:04:05z", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 0, 0}, {}},
      {"2026-01-02 03:04:05+05:30", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 0, 330}, {}},
      {"2026-01-02T03:04:05-00:45", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 0, -45}, {}},
      {"2026-01-02T03:04:05.5Z", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 500'000'000, 0}, {}},
      {"2026-01-02T03:04:05.123456789123Z", Rfc3339Fields{2026, 1, 2, 3, 4, 5, 123'456'789, 0}, {}},
      {"2016-12-31T23:59:60Z", Rfc3339Fields{2016, 12, 31, 23, 59, 60, 0, 0}, {}},
      {"2024-02-29T00:00:00+23:59", Rfc3339Fields{2024, 2, 29, 0, 0, 0, 0, 1439}, {}},
      {"", {}, F::Date},
      {"26-01-02T03:04:05Z", {}, F::Date},
      {"2026/01/02T03:04:05Z", {}, F::Date},
      {"2026-01-02", {}, F::Separator},
      {"2026-01-02_03:04:05Z", {}, F::Separator},
      {"2026-01-02T03:04Z", {}, F::Time},
      {"2026-01-02T3:04:05Z", {}, F::Time},
      {"2026-01-02T03:04:05.Z", {}, F::Fraction},
      {"2026-01-02T03:04:05", {}, F::Offset},
      {"2026-01-02T03:04:05+0100", {}, F::Offset},
      {"2026-01-02T03:04:05 UTC", {}, F::Offset},
      {"2026-01-02T03:04:05+24:00", {}, F::OffsetRange},
      {"2026-01-02T03:04:05-01:60", {}, F::OffsetRange},
      {"2026-01-02T03:04:05Zjunk", {}, F::Trailing},
      {"2026-01-02T03:04:05+01:00 ", {}, F::Trailing},
      {"2026-02-29T03:04:05Z", {}, F::NoSuchDate},
      {"2026-13-01T03:04:05Z", {}, F::NoSuchDate},
      {"2026-01-00T03:04:05Z", {}, F::NoSuchDate},
      {"2026-01-02T24:00:00Z", {}, F::TimeRange},
      {"2026-01-02T23:60:00Z", {}, F::TimeRange},
      {"2026-01-02T23:59:61Z", {}, F::TimeRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto scanned = scan_rfc3339(c.text);
    if (c.fields) {
      ASSERT_TRUE(scanned.has_value()) << static_cast<int>(scanned.error());
      const auto& f = *scanned;
      const auto& e = *c.fields;
      // Comparing arrays checks seven fields at once, and the scoped trace names the row that
      // failed.
      EXPECT_EQ((std::array{f.year, f.month, f.day, f.hour, f.minute, f.second, f.offset_minutes}),
                (std::array{e.year, e.month, e.day, e.hour, e.minute, e.second, e.offset_minutes}));
      EXPECT_EQ(f.nanos, e.nanos);
    } else {
      ASSERT_FALSE(scanned.has_value());
      EXPECT_EQ(scanned.error(), *c.fault);
    }
  }
}

}  // namespace
}  // namespace zorvi::base
