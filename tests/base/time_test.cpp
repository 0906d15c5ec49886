#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, chr::nanoseconds frac = 0ns) {
  return chr::sys_days{chr::year{y} / chr::month{mo} / chr::day{d}} + chr::hours(h) + chr::minutes(mi) +
         chr::seconds(s) + frac;
}

LocalTime local(int y, unsigned mo, unsigned d, int h, int mi) {
  return LocalTime(chr::local_days{chr::year{y} / chr::month{mo} / chr::day{d}}.time_since_epoch() + chr::hours(h) +
                   chr::minutes(mi));
}

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(format_rfc3339_millis(from_unix_millis(1767323045678)), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339_millis(from_unix_millis(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_millis(utc(2026, 1, 2, 3, 4, 5, 678999999ns)), "2026-01-02T03:04:05.678Z");
}

TEST(Rfc3339, FormatsTheShortestExactFraction) {
  auto t = utc(2025, 1, 15, 10, 20, 30);
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Auto, false), "2025-01-15T10:20:30+00:00");
  EXPECT_EQ(format_rfc3339(t + 5ms, FractionDigits::Auto, false), "2025-01-15T10:20:30.005+00:00");
  EXPECT_EQ(format_rfc3339(t + 5001us, FractionDigits::Auto, false), "2025-01-15T10:20:30.005001+00:00");
  EXPECT_EQ(format_rfc3339(t + 1ns, FractionDigits::Auto, false), "2025-01-15T10:20:30.000000001+00:00");
  EXPECT_EQ(format_rfc3339(t + 5ms, FractionDigits::None, false), "2025-01-15T10:20:30+00:00");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Millis, true), "2025-01-15T10:20:30.000Z");
}

struct GoodTime {
  const char* text;
  SystemTime expected;
};

TEST(Rfc3339, ParsesOffsetsSeparatorsAndFractions) {
  const GoodTime cases[] = {
      {"2025-06-01T09:30:00+02:00", utc(2025, 6, 1, 7, 30)},
      {"2025-06-01T09:30:00-00:30", utc(2025, 6, 1, 10, 0)},
      {"2025-06-01t09:30:00Z", utc(2025, 6, 1, 9, 30)},
      {"2025-06-01 09:30:00z", utc(2025, 6, 1, 9, 30)},
      {"2025-06-01T09:30:00.5Z", utc(2025, 6, 1, 9, 30, 0, 500ms)},
      {"2025-06-01T09:30:00.1234567899999Z", utc(2025, 6, 1, 9, 30, 0, 123456789ns)},
      {"2024-02-29T23:59:59+23:59", utc(2024, 2, 29, 0, 0, 59)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotRfc3339) {
  const char* cases[] = {
      "",
      "2025-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-06-01T24:00:00Z",
      "2025-06-01T09:60:00Z",
      "2025-06-01T09:30:61Z",
      "2025-06-01T09:30:00",
      "2025-06-01T09:30:00+24:00",
      "2025-06-01T09:30:00+02:60",
      "2025-06-01T09:30:00+0200",
      "2025-06-01T09:30:00.Z",
      "2025-06-01T09:30:00Z ",
      "2025-06-01T09:30Z",
      "25-06-01T09:30:00Z",
      "2025-6-01T09:30:00Z",
      "2025-06-01T9:30:00Z",
      "2025-06-01  09:30:00Z",
      "2025-06-01_09:30:00Z",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_rfc3339(c).has_value()) << c;
}

TEST(UnixTime, RoundsTowardThePast) {
  EXPECT_EQ(to_unix_millis(from_unix_millis(1767225600123)), 1767225600123);
  EXPECT_EQ(to_unix_millis(SystemTime(-1ns)), -1);
  EXPECT_EQ(to_unix_seconds(SystemTime(1999ms)), 1);
  EXPECT_EQ(to_unix_seconds(SystemTime(-1ms)), -1);
  EXPECT_EQ(from_unix_seconds(60), SystemTime(60s));
}

TEST(TimeZones, KnowsZonesAndLinksExactly) {
  EXPECT_TRUE(is_time_zone("Europe/Berlin"));
  EXPECT_TRUE(is_time_zone("US/Eastern"));
  EXPECT_TRUE(is_time_zone("Etc/GMT+5"));
  EXPECT_TRUE(is_time_zone("UTC"));
  EXPECT_FALSE(is_time_zone("europe/berlin"));
  EXPECT_FALSE(is_time_zone(" Europe/Berlin"));
  EXPECT_FALSE(is_time_zone("Mars/Olympus"));
  EXPECT_FALSE(is_time_zone(""));
  EXPECT_FALSE(is_time_zone("../../etc/passwd"));
}

TEST(TimeZones, ConvertsToLocalTime) {
  auto summer = to_zoned_local(utc(2026, 7, 1, 12, 0), "Europe/Berlin");
  ASSERT_TRUE(summer.has_value()) << summer.error();
  EXPECT_EQ(summer->local, local(2026, 7, 1, 14, 0));
  EXPECT_EQ(summer->offset, 2h);
  EXPECT_EQ(summer->abbreviation, "CEST");

  auto winter = to_zoned_local(utc(2026, 1, 1, 12, 0, 0, 5ns), "Europe/Berlin");
  ASSERT_TRUE(winter.has_value());
  EXPECT_EQ(winter->local, local(2026, 1, 1, 13, 0) + 5ns);
  EXPECT_EQ(winter->offset, 1h);

  EXPECT_FALSE(to_zoned_local(utc(2026, 1, 1), "Nowhere/City").has_value());
}

TEST(TimeZones, ResolvesGapsAndOverlapsExplicitly) {
  // 2026-03-29: Berlin's clocks jump from 02:00 to 03:00.
  auto gap = from_zoned_local(local(2026, 3, 29, 2, 30), "Europe/Berlin");
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->kind, LocalResolution::Kind::Nonexistent);

  auto after_gap = from_zoned_local(local(2026, 3, 29, 3, 30), "Europe/Berlin");
  ASSERT_TRUE(after_gap.has_value());
  EXPECT_EQ(after_gap->kind, LocalResolution::Kind::Unique);
  EXPECT_EQ(after_gap->earliest, utc(2026, 3, 29, 1, 30));
  EXPECT_EQ(after_gap->latest, after_gap->earliest);

  // 2026-10-25: clocks go back from 03:00 to 02:00, so 02:30 happens twice.
  auto overlap = from_zoned_local(local(2026, 10, 25, 2, 30), "Europe/Berlin");
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(overlap->kind, LocalResolution::Kind::Ambiguous);
  EXPECT_EQ(overlap->earliest, utc(2026, 10, 25, 0, 30));
  EXPECT_EQ(overlap->latest, utc(2026, 10, 25, 1, 30));

  EXPECT_FALSE(from_zoned_local(local(2026, 1, 1, 0, 0), "europe/berlin").has_value());
}

TEST(TimeZones, SystemZoneFollowsTz) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  auto name = local_time_zone_name();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "America/New_York");
}

// ---- ManualClock

TEST(ManualClock, AdvanceModeSleepsAndTimesOutAtOnce) {
  ManualClock clock;
  EXPECT_EQ(clock.now(), from_unix_millis(ManualClock::kDefaultStartUnixMillis));
  auto steady0 = clock.steady_now();
  clock.sleep_for(90s);
  EXPECT_EQ(clock.steady_now() - steady0, 90s);
  EXPECT_EQ(clock.now(), from_unix_millis(ManualClock::kDefaultStartUnixMillis) + 90s);

  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(clock.wait_for(lk, cv, 5s, [] { return false; }));
  EXPECT_EQ(clock.steady_now() - steady0, 95s);
  EXPECT_TRUE(clock.wait_for(lk, cv, 5s, [] { return true; }));
  EXPECT_EQ(clock.steady_now() - steady0, 95s);
}

TEST(ManualClock, SetNowMovesOnlyTheWallClock) {
  ManualClock clock;
  auto steady0 = clock.steady_now();
  clock.set_now(from_unix_millis(0));
  EXPECT_EQ(clock.now(), from_unix_millis(0));
  EXPECT_EQ(clock.steady_now(), steady0);
}

TEST(ManualClock, BlockModeSleepsUntilAdvancedPastTheDeadline) {
  ManualClock clock(ManualClock::SleepMode::Block);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(5s);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(4s);
  EXPECT_FALSE(woke.load());  // 1 s short of the deadline: it cannot have returned
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, BlockModeTimedWaitEndsByNotifyOrByAdvance) {
  ManualClock clock(ManualClock::SleepMode::Block);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<bool> first, second;

  std::thread a([&] {
    std::unique_lock lk(mu);
    first = clock.wait_for(lk, cv, 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_EQ(first, true);

  ready = false;
  std::thread b([&] {
    std::unique_lock lk(mu);
    second = clock.wait_for(lk, cv, 10min, [&] { return ready; });
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10min);
  b.join();
  EXPECT_EQ(second, false);
}

TEST(SystemClock, TimedWaitSeesAReadyPredicate) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_TRUE(SystemClock::instance().wait_for(lk, cv, 1h, [] { return true; }));
  EXPECT_FALSE(SystemClock::instance().wait_for(lk, cv, 0s, [] { return false; }));
}

}  // namespace
}  // namespace zorvi::base
