/*
 * Pins down schedules from end to end: finding the next run, validating input, reading and writing
 * the JSON forms, and the timestamps and zone rules underneath. The tests are mainly tables of
 * texts: at turns a timestamp into an Instant, small helpers build the rules, and show turns a
 * result back into text, with none for no further run. Since at and show go through
 * parse_timestamp and format_timestamp, a change to either also shows up in the next-run tables,
 * so look at the Timestamps test first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"
#include "scheduler/instant.h"
#include "scheduler/schedule.h"
#include "scheduler/stored_json.h"
#include "scheduler/time_zones.h"

namespace zorvi::scheduler {
namespace {

// A text that does not parse is recorded as a failure, and the default Instant lets the remaining
// rows run.
Instant at(std::string_view text) {
  auto parsed = parse_timestamp(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Instant{});
}

std::string show(const std::optional<Instant>& instant) { return instant ? format_timestamp(*instant) : "none"; }

RecurrenceRule rule(RecurrenceFreq freq, std::string tz, std::optional<std::string> at_time = std::nullopt) {
  RecurrenceRule r;
  r.freq = freq;
  r.tz = std::move(tz);
  r.at_time = std::move(at_time);
  return r;
}

RecurrenceRule weekly(std::string tz, std::string at_time, std::vector<std::uint8_t> days) {
  auto r = rule(RecurrenceFreq::Weekly, std::move(tz), std::move(at_time));
  r.by_weekday = std::move(days);
  return r;
}

RecurrenceRule monthly(std::string tz, std::string at_time, std::optional<std::uint8_t> day) {
  auto r = rule(RecurrenceFreq::Monthly, std::move(tz), std::move(at_time));
  r.by_monthday = day;
  return r;
}

// Sets no time of day, as intervals don't use one. The zone can be given because validation checks
// it, although computing the run does not.
RecurrenceRule interval(std::optional<std::uint32_t> minutes, std::string tz = "UTC") {
  auto r = rule(RecurrenceFreq::Interval, std::move(tz));
  r.every_minutes = minutes;
  return r;
}

// A calendar rule gives the first matching local time strictly after now, so at 09:00 sharp a
// daily rule answers tomorrow. The search starts from the zone's date, not UTC's: at five hours
// behind, 2026-01-01T00:30Z is still 19:30 on 31 December, so 20:00 is only half an hour away, at
// 01:00Z.
TEST(NextRun, FollowsTheWallClockOfTheZone) {
  using F = RecurrenceFreq;
  struct Case {
    const char* what;
    // A schedule that can't run gives none instead of an error: an unknown zone, a missing time,
    // an interval of 0, or weekdays that are empty or above 6. So compute_next_run does not rely
    // on validate_schedule having been called.
    Schedule schedule;
    const char* now;
    const char* expected;
  };
  // Clock changes explain the least obvious rows. A time inside a gap moves one hour on: Berlin's
  // 02:30 becomes 03:30 at +02:00, which is 01:30Z. Troll skips from 01:00 to 03:00, so 01:30
  // moved to 02:30 is still in the gap and the day is dropped; the next run is 01:30 on the 30th,
  // or 23:30Z on the 29th. A repeated time runs once, at its first occurrence: Berlin's 02:30 is
  // 00:30Z, and from 00:45Z the next run is a day later.
  const Case cases[] = {
      {"daily before the time", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "09:00")),
       "2026-06-15T08:59:59+02:00", "2026-06-15T07:00:00+00:00"},
      {"daily at the exact instant is strictly after", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "09:00")),
       "2026-06-15T09:00:00.000+02:00", "2026-06-16T07:00:00+00:00"},
      {"daily a nanosecond before", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "09:00")),
       "2026-06-15T06:59:59.999999999Z", "2026-06-15T07:00:00+00:00"},
      {"spring gap moves an hour on", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "02:30")),
       "2026-03-29T00:00:00+01:00", "2026-03-29T01:30:00+00:00"},
      {"autumn overlap takes the first", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "02:30")),
       "2026-10-25T00:00:00+02:00", "2026-10-25T00:30:00+00:00"},
      {"after the first of a repeated time, the next day", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "02:30")),
       "2026-10-25T00:45:00Z", "2026-10-26T01:30:00+00:00"},
      {"a two-hour gap yields nothing that day", Schedule::recurring(rule(F::Daily, "Antarctica/Troll", "01:30")),
       "2026-03-29T00:00:00Z", "2026-03-29T23:30:00+00:00"},
      {"in a two-hour gap, an hour on is plain", Schedule::recurring(rule(F::Daily, "Antarctica/Troll", "02:00")),
       "2026-03-29T00:00:00Z", "2026-03-29T01:00:00+00:00"},
      {"Etc/GMT+5 is five hours behind", Schedule::recurring(rule(F::Daily, "Etc/GMT+5", "09:00")),
       "2026-01-01T00:00:00Z", "2026-01-01T14:00:00+00:00"},
      {"today is the zone's date, not UTC's", Schedule::recurring(rule(F::Daily, "Etc/GMT+5", "20:00")),
       "2026-01-01T00:30:00Z", "2026-01-01T01:00:00+00:00"},
      {"a link name", Schedule::recurring(rule(F::Daily, "US/Eastern", "08:00")), "2026-07-01T00:00:00Z",
       "2026-07-01T12:00:00+00:00"},
      {"a zone of the database the library skips", Schedule::recurring(rule(F::Daily, "Factory", "08:00")),
       "2026-07-01T00:00:00Z", "2026-07-01T08:00:00+00:00"},
      {"a stored time with seconds runs at its minute", Schedule::recurring(rule(F::Daily, "UTC", "07:30:00")),
       "2026-01-01T00:00:00Z", "2026-01-01T07:30:00+00:00"},
      {"weekly Sunday after the time: one week on", Schedule::recurring(weekly("Europe/Berlin", "09:00", {0})),
       "2026-06-14T10:00:00+02:00", "2026-06-21T07:00:00+00:00"},
      {"weekly Monday from Sunday", Schedule::recurring(weekly("Europe/Berlin", "09:00", {1})),
       "2026-06-14T10:00:00+02:00", "2026-06-15T07:00:00+00:00"},
      {"weekly Saturday is 6", Schedule::recurring(weekly("Europe/Berlin", "09:00", {6, 6})),
       "2026-06-14T10:00:00+02:00", "2026-06-20T07:00:00+00:00"},
      {"weekly never", Schedule::recurring(weekly("UTC", "09:00", {})), "2026-06-14T10:00:00Z", "none"},
      {"weekly only 7", Schedule::recurring(weekly("UTC", "09:00", {7, 200})), "2026-06-14T10:00:00Z", "none"},
      {"day 31 skips February", Schedule::recurring(monthly("Europe/Berlin", "09:00", 31)),
       "2026-01-31T10:00:00+01:00", "2026-03-31T07:00:00+00:00"},
      {"day 29 without a leap day", Schedule::recurring(monthly("Europe/Berlin", "09:00", 29)),
       "2026-01-29T10:00:00+01:00", "2026-03-29T07:00:00+00:00"},
      {"day 29 in a leap year", Schedule::recurring(monthly("UTC", "09:00", 29)), "2028-01-29T10:00:00Z",
       "2028-02-29T09:00:00+00:00"},
      {"day 31 from April", Schedule::recurring(monthly("UTC", "09:00", 31)), "2026-04-01T00:00:00Z",
       "2026-05-31T09:00:00+00:00"},
      {"monthly without a day", Schedule::recurring(monthly("UTC", "09:00", std::nullopt)), "2026-04-01T00:00:00Z",
       "none"},
      {"day 30 skips February",
       Schedule::recurring(monthly("UTC", "00:00", 30)), "2026-02-01T00:00:00Z", "2026-03-30T00:00:00+00:00"},
      {"wrong case is no zone", Schedule::recurring(rule(F::Daily, "europe/berlin", "09:00")), "2026-01-01T00:00:00Z",
       "none"},
      {"localtime is no zone", Schedule::recurring(rule(F::Daily, "localtime", "09:00")), "2026-01-01T00:00:00Z",
       "none"},
      {"no time of day", Schedule::recurring(rule(F::Daily, "UTC")), "2026-01-01T00:00:00Z", "none"},
      {"a bad time of day", Schedule::recurring(rule(F::Daily, "UTC", "24:00")), "2026-01-01T00:00:00Z", "none"},
      {"interval adds to now, fraction kept", Schedule::recurring(interval(15)), "2026-01-01T10:00:00.25Z",
       "2026-01-01T10:15:00.250+00:00"},
      {"interval ignores the zone", Schedule::recurring(interval(15, "Not/AZone")), "2026-01-01T10:00:00Z",
       "2026-01-01T10:15:00+00:00"},
      {"interval 0", Schedule::recurring(interval(0)), "2026-01-01T10:00:00Z", "none"},
      {"interval unset", Schedule::recurring(interval(std::nullopt)), "2026-01-01T10:00:00Z", "none"},
      {"once in the future, in UTC", Schedule::once("2025-06-01T09:30:00+02:00"), "2025-05-01T00:00:00Z",
       "2025-06-01T07:30:00+00:00"},
      {"once at now", Schedule::once("2025-06-01T07:30:00Z"), "2025-06-01T07:30:00Z", "none"},
      {"once in the past", Schedule::once("2025-06-01T07:30:00Z"), "2025-06-02T00:00:00Z", "none"},
      {"once unparsable", Schedule::once("tomorrow"), "2025-06-02T00:00:00Z", "none"},
      {"once on a leap second", Schedule::once("2026-06-30T23:59:60.5Z"), "2026-06-30T00:00:00Z",
       "2026-07-01T00:00:00.500+00:00"},
      {"once at the end of the calendar", Schedule::once("9999-12-31T23:59:59-23:59"), "2026-01-01T00:00:00Z",
       "10000-01-01T23:58:59+00:00"},
  };
  // A month without the wanted day is skipped, not run on its last day: the 31st, asked after
  // 09:00 on 31 January, gives 31 March. An interval counts from now itself, so 10:00:00.25 plus
  // 15 minutes keeps its quarter second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(compute_next_run(c.schedule, at(c.now))), c.expected);
  }
}

// The zone files list transitions up to 2037; after them the clocks follow the files' own rule.
TEST(NextRun, DaylightSavingHoldsPastTheZoneTables) {
  struct Case {
    const char* zone;
    // Noon UTC can fall on either side of 09:00: in January it is 13:00 in Berlin, so the run is
    // on the 2nd, but 07:00 in New York, so the run is still on the 1st.
    int month;                 // "now" is noon UTC on the first of this month
    // Appended to the year as it stands. One text serves all the years in the loop, since a zone's
    // January and July offsets must stay the same.
    const char* expected_day;  // the next 09:00 local in UTC, after the year
  };
  const Case cases[] = {
      {"Europe/Berlin", 1, "-01-02T08:00:00+00:00"},      {"Europe/Berlin", 7, "-07-02T07:00:00+00:00"},
      {"America/New_York", 1, "-01-01T14:00:00+00:00"},   {"America/New_York", 7, "-07-01T13:00:00+00:00"},
      {"Australia/Sydney", 1, "-01-01T22:00:00+00:00"},   {"Australia/Sydney", 7, "-07-01T23:00:00+00:00"},
      {"Antarctica/Troll", 1, "-01-02T09:00:00+00:00"},   {"Antarctica/Troll", 7, "-07-02T07:00:00+00:00"},
      {"Asia/Tokyo", 1, "-01-02T00:00:00+00:00"},         {"Asia/Tokyo", 7, "-07-02T00:00:00+00:00"},
  };
  // 2036 lies inside the listed transitions and the other years beyond them, so the same expected
  // texts check the listed changes and the rule against each other.
  for (int year : {2036, 2038, 2040, 2100}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(year) + "-" + std::to_string(c.month));
      char now[32];
      std::snprintf(now, sizeof now, "%d-%02d-01T12:00:00Z", year, c.month);
      auto next = compute_next_run(Schedule::recurring(rule(RecurrenceFreq::Daily, c.zone, "09:00")), at(now));
      EXPECT_EQ(show(next), std::to_string(year) + c.expected_day);
    }
  }
  // The changes themselves, years past the tables: a gap moves an hour on, a repeat takes the first.
  struct Change {
    const char* what;
    const char* zone;
    const char* at_time;
    const char* now;
    const char* expected;
  };
  // Sydney's seasons are reversed, so its repeat is in April and its gap in October. The repeated
  // 02:30 of 1 April comes first at +11:00, which is 15:30Z on 31 March; the missing 02:30 of 7
  // October moves to 03:30 at +11:00, which is 16:30Z on the 6th.
  const Change changes[] = {
      {"Berlin spring gap", "Europe/Berlin", "02:30", "2040-03-25T00:00:00Z", "2040-03-25T01:30:00+00:00"},
      {"Berlin autumn repeat", "Europe/Berlin", "02:30", "2040-10-28T00:00:00Z", "2040-10-28T00:30:00+00:00"},
      {"Berlin after the repeat", "Europe/Berlin", "02:30", "2040-10-28T00:45:00Z", "2040-10-29T01:30:00+00:00"},
      {"New York spring gap", "America/New_York", "02:30", "2040-03-11T05:00:00Z", "2040-03-11T07:30:00+00:00"},
      {"Sydney autumn repeat", "Australia/Sydney", "02:30", "2040-03-31T12:00:00Z", "2040-03-31T15:30:00+00:00"},
      {"Sydney spring gap", "Australia/Sydney", "02:30", "2040-10-06T12:00:00Z", "2040-10-06T16:30:00+00:00"},
      {"Troll's two-hour gap", "Antarctica/Troll", "01:30", "2040-03-25T00:00:00Z", "2040-03-25T23:30:00+00:00"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(compute_next_run(Schedule::recurring(rule(RecurrenceFreq::Daily, c.zone, c.at_time)), at(c.now))),
              c.expected);
  }
}

TEST(PosixZoneRules, ReadTheFooterForms) {
  // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC and is read as +3600. CEST
  // has no offset of its own and gets one hour more, 7200. M10.5.0/3 is the last Sunday of October
  // at 03:00, where week 5 means the last.
  auto berlin = PosixZoneRule::parse("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->standard_offset, 3600);
  EXPECT_EQ(berlin->daylight_offset, 7200);
  EXPECT_EQ(berlin->end.time, 3 * 3600);
  // Names that are not plain letters stand in angle brackets. Here the daylight offset is given,
  // and -2 is read as +7200; /1 puts the change at 01:00 instead of the default 02:00.
  auto troll = PosixZoneRule::parse("<+00>0<+02>-2,M3.5.0/1,M10.5.0/3");
  ASSERT_TRUE(troll);
  EXPECT_EQ(troll->daylight_offset, 7200);
  EXPECT_EQ(troll->start.time, 3600);
  // The standard offset is three hours behind, so one hour more gives -7200. J60 counts days from
  // 1 and leaves out 29 February, while a plain 300 counts from 0 and includes it. A time may be
  // negative: -1:30 is -(3600 + 1800) = -5400 seconds, before that day's midnight.
  auto julian = PosixZoneRule::parse("<-03>3<-02>,J60/-1:30,300/167");
  ASSERT_TRUE(julian);
  EXPECT_EQ(julian->daylight_offset, -7200);
  EXPECT_EQ(julian->start.day, 60);
  EXPECT_EQ(julian->start.time, -5400);
  EXPECT_EQ(julian->end.time, 167 * 3600);
  // Only a rule with daylight saving and both change dates is read, so JST-9 and UTC0 are refused
  // although they are valid zone strings. Other rows break one limit: a name needs three letters,
  // months end at 12, weeks at 5, J days start at 1 and hours end at 167. The last row has text
  // left over.
  for (const char* refused : {"JST-9", "UTC0", "", "EST5EDT", "CET-1CEST,M3.5.0", "CE-1CEST,M3.5.0,M10.5.0",
                              "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,J0,M10.5.0",
                              "CET-1CEST,M3.5.0,M10.5.0/168", "CET-1CEST,M3.5.0,M10.5.0x"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(PosixZoneRule::parse(refused));
  }
}

// Unlike compute_next_run, next_run_after counts an interval from the anchor, so a late claim does
// not shift the runs after it. The result is the first point after now that lies one or more whole
// intervals past the anchor. From 10:00 by 15 minutes, 10:44:59 gives 10:45, and 10:45 sharp gives
// 11:00.
TEST(NextRun, IntervalClaimsStayOnTheGrid) {
  struct Case {
    const char* what;
    Schedule schedule;
    // Matters for intervals only: the last two rows give a calendar rule and a one-time schedule
    // an anchor years back, and it changes nothing.
    const char* anchor;
    const char* now;
    const char* expected;
  };
  // With the anchor at 10:30 and now at 10:00, the anchor itself is not a run; the first is one
  // step on, at 10:45. Missed points are not made up: years late at 10:30, the hourly grid goes on
  // at 11:00. The grid keeps the anchor's fraction, so 10:15:00.4 is still before the point at
  // 10:15:00.5.
  const Case cases[] = {
      {"just before a grid point", Schedule::recurring(interval(15)), "2026-01-01T10:00:00Z", "2026-01-01T10:44:59Z",
       "2026-01-01T10:45:00+00:00"},
      {"on a grid point goes to the next", Schedule::recurring(interval(15)), "2026-01-01T10:00:00Z",
       "2026-01-01T10:45:00Z", "2026-01-01T11:00:00+00:00"},
      {"anchor after now still steps once", Schedule::recurring(interval(15)), "2026-01-01T10:30:00Z",
       "2026-01-01T10:00:00Z", "2026-01-01T10:45:00+00:00"},
      {"at the anchor", Schedule::recurring(interval(15)), "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z",
       "2026-01-01T10:15:00+00:00"},
      {"the anchor's fraction is kept", Schedule::recurring(interval(15)), "2026-01-01T10:00:00.5Z",
       "2026-01-01T10:15:00.4Z", "2026-01-01T10:15:00.500+00:00"},
      {"a fraction past the grid point", Schedule::recurring(interval(15)), "2026-01-01T10:00:00.5Z",
       "2026-01-01T10:15:00.5Z", "2026-01-01T10:30:00.500+00:00"},
      {"years late", Schedule::recurring(interval(60)), "2026-01-01T10:00:00Z", "2030-06-01T10:30:00Z",
       "2030-06-01T11:00:00+00:00"},
      {"interval 0", Schedule::recurring(interval(0)), "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", "none"},
      {"calendar rules ignore the anchor", Schedule::recurring(rule(RecurrenceFreq::Daily, "UTC", "09:00")),
       "2020-01-01T00:00:00Z", "2026-01-01T10:00:00Z", "2026-01-02T09:00:00+00:00"},
      {"once ignores the anchor", Schedule::once("2026-02-01T00:00:00Z"), "2020-01-01T00:00:00Z",
       "2026-01-01T10:00:00Z", "2026-02-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(next_run_after(c.schedule, at(c.anchor), at(c.now))), c.expected);
  }
}

// One message is returned even when several parts are wrong, and the order is fixed: the zone
// first, then the time of day, then the weekdays or the day of the month. Mars/Olympus with the
// time nope reports only the timezone.
TEST(ScheduleValidation, GivesTheFirstMessageThatApplies) {
  using F = RecurrenceFreq;
  // Takes an optional list so that the rows can tell unset weekdays from an empty list; both get
  // the same message.
  auto with_days = [](RecurrenceRule r, std::optional<std::vector<std::uint8_t>> days) {
    r.by_weekday = std::move(days);
    return Schedule::recurring(std::move(r));
  };
  struct Case {
    const char* what;
    Schedule schedule;
    std::optional<std::string> expected;
  };
  // A run time in the past is accepted here, although compute_next_run finds no run for it. One
  // weekday above 6 refuses the whole list, so {1, 7} fails despite its valid Monday. An interval
  // without a count and one below 15 get different messages, and 0 counts as below 15.
  const Case cases[] = {
      {"once, past time passes", Schedule::once("2001-01-01T00:00:00Z"), std::nullopt},
      {"once, blank separator and z", Schedule::once("2030-01-01 10:00:00.123z"), std::nullopt},
      {"once, leap second", Schedule::once("2030-06-30T23:59:60Z"), std::nullopt},
      {"once, no offset", Schedule::once("2030-01-01T10:00:00"), "Invalid run time."},
      {"once, no such day", Schedule::once("2030-02-29T10:00:00Z"), "Invalid run time."},
      {"once, offset 24:00", Schedule::once("2030-01-01T10:00:00+24:00"), "Invalid run time."},
      {"once, trailing text", Schedule::once("2030-01-01T10:00:00Z "), "Invalid run time."},
      {"once, empty fraction", Schedule::once("2030-01-01T10:00:00.Z"), "Invalid run time."},
      {"zone before the time", Schedule::recurring(rule(F::Daily, "Mars/Olympus", "nope")), "Unknown timezone."},
      {"zone for interval too", Schedule::recurring(interval(10, "europe/berlin")), "Unknown timezone."},
      {"posixrules", Schedule::recurring(rule(F::Daily, "posixrules", "09:00")), "Unknown timezone."},
      {"posix/ copies", Schedule::recurring(rule(F::Daily, "posix/Europe/Berlin", "09:00")), "Unknown timezone."},
      {"a trailing blank", Schedule::recurring(rule(F::Daily, "Europe/Berlin ", "09:00")), "Unknown timezone."},
      {"daily without time", Schedule::recurring(rule(F::Daily, "Europe/Berlin")), "A time (HH:MM) is required."},
      {"daily fine", Schedule::recurring(rule(F::Daily, "Europe/Berlin", "9:5")), std::nullopt},
      {"weekly time before days", with_days(rule(F::Weekly, "UTC", "25:00"), std::nullopt),
       "A time (HH:MM) is required."},
      {"weekly no days", with_days(rule(F::Weekly, "UTC", "09:00"), std::nullopt), "Pick at least one weekday."},
      {"weekly empty days", with_days(rule(F::Weekly, "UTC", "09:00"), std::vector<std::uint8_t>{}),
       "Pick at least one weekday."},
      {"weekly 7", with_days(rule(F::Weekly, "UTC", "09:00"), std::vector<std::uint8_t>{1, 7}),
       "Pick at least one weekday."},
      {"weekly fine", with_days(rule(F::Weekly, "UTC", "09:00"), std::vector<std::uint8_t>{0, 6}), std::nullopt},
      {"monthly time first", Schedule::recurring(monthly("UTC", "x", 0)), "A time (HH:MM) is required."},
      {"monthly unset", Schedule::recurring(monthly("UTC", "09:00", std::nullopt)), "Day of month must be 1\u2013" "31."},
      {"monthly 0", Schedule::recurring(monthly("UTC", "09:00", 0)), "Day of month must be 1\u2013" "31."},
      {"monthly 32", Schedule::recurring(monthly("UTC", "09:00", 32)), "Day of month must be 1\u2013" "31."},
      {"monthly 31", Schedule::recurring(monthly("UTC", "09:00", 31)), std::nullopt},
      {"interval unset", Schedule::recurring(interval(std::nullopt)), "Interval needs a minute count."},
      {"interval 0", Schedule::recurring(interval(0)), "Interval must be at least 15 minutes."},
      {"interval 14", Schedule::recurring(interval(14)), "Interval must be at least 15 minutes."},
      {"interval 15, its bad time unexamined",
       [] {
         auto r = interval(15);
         // An interval's time of day is not looked at, so this text must not lead to a refusal.
         r.at_time = "garbage";
         return Schedule::recurring(r);
       }(),
       std::nullopt},
      {"Factory is a zone of the database", Schedule::recurring(rule(F::Daily, "Factory", "09:00")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_schedule(c.schedule), c.expected);
  }
}

// The two readers differ only on a third part: validate_at_time refuses 12:30:00, but
// read_time_of_day stops after the minutes and returns 12 * 3600 + 30 * 60 = 45000, even for
// 12:30:junk. That matches the next-run table, where a stored 07:30:00 still runs at 07:30.
TEST(TimeOfDay, BothReadersAtTheirEdges) {
  struct Case {
    const char* text;
    bool valid;                        // validate_at_time
    std::optional<std::int64_t> next;  // read_time_of_day, seconds after midnight
  };
  // Digits need no fixed width: 9:5 is 32400 + 300 = 32700 seconds, extra leading zeros are fine
  // and one plus sign is allowed, but blanks and a minus sign are not. The hour 4294967296 is 2 to
  // the power 32 and would wrap to 0 in 32 bits and pass as midnight, so overflow has to be
  // detected.
  const Case cases[] = {
      {"9:5", true, 9 * 3600 + 5 * 60},
      {"09:05", true, 9 * 3600 + 5 * 60},
      {"+9:05", true, 9 * 3600 + 5 * 60},
      {"0009:05", true, 9 * 3600 + 5 * 60},
      {"000000000000000000000023:59", true, 23 * 3600 + 59 * 60},
      {"00:00", true, 0},
      {"24:00", false, std::nullopt},
      {"12:60", false, std::nullopt},
      {"12", false, std::nullopt},
      {"12:30:00", false, 12 * 3600 + 30 * 60},
      {"12:30:junk", false, 12 * 3600 + 30 * 60},
      {":30", false, std::nullopt},
      {"12:", false, std::nullopt},
      {"-1:00", false, std::nullopt},
      {"++9:05", false, std::nullopt},
      {"+:05", false, std::nullopt},
      {" 9:05", false, std::nullopt},
      {"9:05 ", false, std::nullopt},
      {"9 :05", false, std::nullopt},
      {"4294967296:00", false, std::nullopt},
      {"\xd9\xa9:05", false, std::nullopt},  // ARABIC-INDIC DIGIT NINE is no digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = validate_at_time(std::string(c.text));
    EXPECT_EQ(!message.has_value(), c.valid);
    if (message) {
      EXPECT_EQ(*message, "A time (HH:MM) is required.");
    }
    EXPECT_EQ(read_time_of_day(c.text), c.next);
  }
  EXPECT_EQ(validate_at_time(std::nullopt), "A time (HH:MM) is required.");
}

TEST(TimeZones, AreTheNamesOfTheDatabaseExactly) {
  // Both functions must agree on a name: a zone known to one but not found by the other could be
  // accepted in a schedule and yet have no next run. Links such as US/Eastern count as names too.
  for (const char* name : {"Europe/Berlin", "US/Eastern", "Etc/GMT+5", "Antarctica/Troll", "UTC", "GMT", "Factory",
                           "America/Argentina/Buenos_Aires", "EST5EDT"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_known_time_zone(name));
    EXPECT_TRUE(TimeZone::find(name).has_value());
  }
  // Several of these can exist on disk in a zone folder, as other files, folders or second copies,
  // and a doubled slash would still open the Berlin file. So an existing path is not enough; the
  // name must match one in the database exactly, case and blanks included.
  for (const char* name : {"", "localtime", "posixrules", "posix/Europe/Berlin", "right/UTC", "europe/berlin",
                           "Europe/Berlin ", "zone.tab", "tzdata.zi", "Europe", "/Europe/Berlin", "Europe//Berlin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_known_time_zone(name));
    EXPECT_FALSE(TimeZone::find(name).has_value());
  }
}

// Schedules read from stored text (a repeated key visible) or written back compact.
std::string read_and_write(std::string_view text) {
  // Text that can't be parsed and JSON that is no schedule get different prefixes, so a row shows
  // which step refused it.
  auto doc = StoredDocument::parse(text);
  if (!doc) return "parse: " + doc.error();
  auto schedule = Schedule::read_stored(doc->root());
  if (!schedule) return "error: " + schedule.error();
  return base::to_compact(schedule->to_json());
}

// Reading checks types and structure, not meaning: the run time x, the zone X and day 255 are
// accepted here, though validate_schedule refuses such values.
TEST(ScheduleJson, ReadsEveryFormAndWritesInDeclaredOrder) {
  struct Case {
    const char* text;
    // Either compact JSON or the error text. Numbers are held to the width of their field: 255
    // fits a u8 and 256 does not, 4294967295 fits a u32 and one more does not. A number written
    // 1.0 or -0 counts as floating point and is refused as well.
    const char* expected;
  };
  // Keys may come in any order but are written in a fixed one, and null or unset optional fields
  // are left out. A rule may also be an array read by position, which needs exactly six elements:
  // five and seven fail with different texts. Unknown keys are skipped even when repeated, and so
  // is a rule beside the kind once; a repeated key that is read is an error.
  const Case cases[] = {
      {R"({"kind":"once","runAt":"2030-01-01T10:00:00+02:00"})", R"({"kind":"once","runAt":"2030-01-01T10:00:00+02:00"})"},
      {R"({"runAt":"x","kind":"once"})", R"({"kind":"once","runAt":"x"})"},
      {R"({"kind":"once","runAt":"x","rule":{"freq":7}})", R"({"kind":"once","runAt":"x"})"},
      {R"({"kind":"once","runAt":"x","other":1,"other":2})", R"({"kind":"once","runAt":"x"})"},
      {R"(["once","x"])", R"({"kind":"once","runAt":"x"})"},
      {R"({"rule":{"tz":"UTC","everyMinutes":20,"byMonthday":3,"byWeekday":[1],"atTime":"09:00","freq":"weekly"},"kind":"recurring"})",
       R"({"kind":"recurring","rule":{"freq":"weekly","atTime":"09:00","byWeekday":[1],"byMonthday":3,"everyMinutes":20,"tz":"UTC"}})"},
      {R"({"kind":"recurring","rule":{"freq":"daily","atTime":null,"byWeekday":null,"tz":"UTC"}})",
       R"({"kind":"recurring","rule":{"freq":"daily","tz":"UTC"}})"},
      {R"({"kind":"recurring","rule":{"freq":{"monthly":null},"byMonthday":255,"tz":"X"}})",
       R"({"kind":"recurring","rule":{"freq":"monthly","byMonthday":255,"tz":"X"}})"},
      {R"({"kind":"recurring","rule":{"freq":{"interval":{}},"everyMinutes":4294967295,"tz":"X"}})",
       R"({"kind":"recurring","rule":{"freq":"interval","everyMinutes":4294967295,"tz":"X"}})"},
      {R"(["recurring",["daily","09:00",null,null,null,"UTC"]])",
       R"({"kind":"recurring","rule":{"freq":"daily","atTime":"09:00","tz":"UTC"}})"},
      {R"({"kind":"recurring","rule":{"freq":"daily","tz":"UTC","extra":1,"extra":2}})",
       R"({"kind":"recurring","rule":{"freq":"daily","tz":"UTC"}})"},
      {R"({})", "error: missing field `kind`"},
      {R"({"kind":"once"})", "error: missing field `runAt`"},
      {R"({"kind":"recurring"})", "error: missing field `rule`"},
      {R"({"kind":"weird"})", "error: unknown variant `weird`, expected `once` or `recurring`"},
      {R"({"kind":5,"runAt":"x"})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"once","kind":"once","runAt":"x"})", "error: duplicate field `kind`"},
      {R"({"kind":"once","runAt":"x","runAt":"y"})", "error: duplicate field `runAt`"},
      {R"({"kind":"once","runAt":5})", "error: invalid type: integer `5`, expected a string"},
      {R"("once")", "error: invalid type: string \"once\", expected internally tagged enum Schedule"},
      {R"(["once"])", "error: invalid length 1, expected internally tagged enum Schedule"},
      {R"({"kind":"recurring","rule":"daily"})", "error: invalid type: string \"daily\", expected struct RecurrenceRule"},
      {R"({"kind":"recurring","rule":{}})", "error: missing field `freq`"},
      {R"({"kind":"recurring","rule":{"freq":"daily"}})", "error: missing field `tz`"},
      {R"({"kind":"recurring","rule":{"freq":"daily","tz":null}})", "error: invalid type: null, expected a string"},
      {R"({"kind":"recurring","rule":{"freq":"hourly","tz":"UTC"}})",
       "error: unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, `interval`"},
      {R"({"kind":"recurring","rule":{"freq":"Daily","tz":"UTC"}})",
       "error: unknown variant `Daily`, expected one of `daily`, `weekly`, `monthly`, `interval`"},
      {R"({"kind":"recurring","rule":{"freq":{"daily":1},"tz":"UTC"}})",
       "error: invalid type: integer `1`, expected unit variant"},
      {R"({"kind":"recurring","rule":{"freq":"daily","freq":"daily","tz":"UTC"}})", "error: duplicate field `freq`"},
      {R"({"kind":"recurring","rule":{"freq":"daily","tz":"UTC","tz":"UTC"}})", "error: duplicate field `tz`"},
      {R"({"kind":"recurring","rule":{"freq":"monthly","byMonthday":256,"tz":"UTC"}})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"kind":"recurring","rule":{"freq":"monthly","byMonthday":-1,"tz":"UTC"}})",
       "error: invalid value: integer `-1`, expected u8"},
      {R"({"kind":"recurring","rule":{"freq":"monthly","byMonthday":1.0,"tz":"UTC"}})",
       "error: invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"recurring","rule":{"freq":"monthly","byMonthday":"3","tz":"UTC"}})",
       "error: invalid type: string \"3\", expected u8"},
      {R"({"kind":"recurring","rule":{"freq":"weekly","byWeekday":[1,"2"],"tz":"UTC"}})",
       "error: invalid type: string \"2\", expected u8"},
      {R"({"kind":"recurring","rule":{"freq":"interval","everyMinutes":4294967296,"tz":"UTC"}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"recurring","rule":{"freq":"interval","everyMinutes":-0,"tz":"UTC"}})",
       "error: invalid type: floating point `-0.0`, expected u32"},
      {R"({"kind":"recurring","rule":["daily","09:00",null,null,null]})",
       "error: invalid length 5, expected struct RecurrenceRule with 6 elements"},
      {R"({"kind":"recurring","rule":["daily","09:00",null,null,null,"UTC",1]})",
       "error: invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_and_write(c.text), c.expected);
  }
}

TEST(ScheduleJson, ArgumentsReadTheLastOfARepeatedKey) {
  // A parsed argument has already merged repeats; the reader then sees one key.
  auto json = platform::OrderedJson::parse(R"({"kind":"once","runAt":"a","runAt":"b"})");
  auto schedule = Schedule::read_json(json);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(*schedule, Schedule::once("b"));
}

// Fractions are written with three, six or nine digits, the fewest that lose nothing, and left out
// when zero: .5 becomes .500 and .1234567 becomes .123456700. Digits after the ninth are accepted
// but don't reach the output.
TEST(Timestamps, ReadAnyOffsetAndWriteUtcWithPlusZero) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: does not parse
  };
  // The offset is subtracted, which can change the date: 01:00 at +23:59 is 01:01 on the day
  // before. Offsets need their colon and end at 23:59. Lower-case t and z are read but not written
  // back. Second 60 at the end of the year becomes 00:00:00 of the next, while 61 is refused.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02 03:04:05+00:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500+00:00"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05.123456Z", "2026-01-02T03:04:05.123456+00:00"},
      {"2026-01-02T03:04:05.1234567Z", "2026-01-02T03:04:05.123456700+00:00"},
      {"2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001+00:00"},
      {"2026-01-02T03:04:05.1234567891234Z", "2026-01-02T03:04:05.123456789+00:00"},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05+00:00"},
      {"2026-01-01T01:00:00+23:59", "2025-12-31T01:01:00+00:00"},
      {"2026-01-01T23:00:00-23:59", "2026-01-02T22:59:00+00:00"},
      {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00+00:00"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00+00:00"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-01-01T24:00:00Z", nullptr},
      {"2026-01-01T00:60:00Z", nullptr},
      {"2026-01-01T00:00:61Z", nullptr},
      {"2026-01-01T00:00:00+24:00", nullptr},
      {"2026-01-01T00:00:00+01:60", nullptr},
      {"2026-01-01T00:00:00+0100", nullptr},
      {"2026-01-01T00:00:00", nullptr},
      {"2026-01-01T00:00Z", nullptr},
      {"2026-01-01X00:00:00Z", nullptr},
      {"2026-01-01T00:00:00.Z", nullptr},
      {"2026-01-01T00:00:00Z ", nullptr},
      {" 2026-01-01T00:00:00Z", nullptr},
      {"26-01-01T00:00:00Z", nullptr},
      {"+2026-01-01T00:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_timestamp(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(format_timestamp(*parsed), c.written);
    }
  }
  auto now = base::SystemTime(std::chrono::milliseconds(1'767'225'600'123));
  EXPECT_EQ(format_timestamp(Instant::from_system(now)), "2026-01-01T00:00:00.123+00:00");
  EXPECT_EQ(Instant::from_system(now).to_system(), now);
  // One nanosecond before 1970 has to round down to the previous second and keep a positive
  // fraction, 999999999. Rounding towards zero would leave 00:00:00 with a negative fraction.
  EXPECT_EQ(format_timestamp(Instant::from_system(base::SystemTime(std::chrono::nanoseconds(-1)))),
            "1969-12-31T23:59:59.999999999+00:00");
}

}  // namespace
}  // namespace zorvi::scheduler
