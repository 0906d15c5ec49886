/*
 * Decides which zone names are accepted and converts between UTC and local time. Names come from
 * the system's index and transitions from the date library; past the last transition, the rule in
 * the zone file's footer takes over. TimeZone::find joins these into one value that points at
 * process-wide data, and offset_at and resolve then choose between a fixed offset, the footer's
 * rule and the library's table. The name list and the footer results are kept once read, so a
 * running process does not notice later changes to them on disk.
 */
#include "scheduler/time_zones.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zorvi::scheduler {

namespace {

constexpr const char* kZoneInfoIndex = "/usr/share/zoneinfo/tzdata.zi";
constexpr std::int64_t kSecondsPerDayZone = 86400;
// Used to ask the library for the period in force long after the last transition.
constexpr std::int64_t kFarFuture = 32503680000;  // 3000-01-01

// "-5", "5:30", "0": a zic offset in seconds.
std::optional<std::int64_t> parse_zic_offset(std::string_view text) {
  int sign = 1;
  if (!text.empty() && text.front() == '-') {
    sign = -1;
    text.remove_prefix(1);
  }
  std::int64_t total = 0;
  // The unit steps from hours to minutes to seconds: "5:30" gives 5 * 3600 + 30 * 60 = 19800. A
  // fourth part would find the unit at 0, so the loop ends and the text is refused.
  std::int64_t unit = 3600;
  while (unit >= 1) {
    std::size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
    // The empty part refuses "", "-" and "5:"; the limit of three digits keeps value below 1000.
    if (part.empty() || part.size() > 3) return std::nullopt;
    std::int64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    total += value * unit;
    if (end == std::string_view::npos) return sign * total;
    text.remove_prefix(end + 1);
    unit /= 60;
  }
  return std::nullopt;
}

// The names decide what is accepted; the fixed offsets are a fallback for a name the library
// cannot locate.
struct ZoneNames {
  std::vector<std::string> names;                // sorted, zones and links
  std::map<std::string, std::int64_t, std::less<>> fixed;  // single-line zones without rules
};

// A zone enters fixed only when its Z line has no rules and no end date, its offset can be read
// and no continuation line follows. That last condition is known only at the next line, hence the
// zone held open between two turns of the loop.
ZoneNames load_names() {
  ZoneNames out;
  std::ifstream in(kZoneInfoIndex);
  if (in) {
    std::string line;
    std::string open_zone;  // a one-line fixed zone waiting to see whether a continuation follows
    std::int64_t open_offset = 0;
    auto close_open = [&](bool continued) {
      if (!open_zone.empty() && !continued) out.fixed.emplace(open_zone, open_offset);
      open_zone.clear();
    };
    while (std::getline(in, line)) {
      // Skipped before the tag is read, as a blank or comment line would otherwise count as a
      // continuation and drop the open zone.
      if (line.empty() || line.front() == '#') continue;
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      if (tag == "Z") {
        close_open(false);
        std::string name, stdoff, rules, format, until;
        fields >> name >> stdoff >> rules >> format;
        if (name.empty()) continue;
        out.names.push_back(name);
        // A field after the format is the date on which this line stops holding, so such a zone
        // has no single offset. For "Z Etc/GMT-5 5 - +05" the read of until fails, the rules are
        // "-", and the offset becomes 18000 seconds.
        if (!(fields >> until) && rules == "-") {
          if (auto offset = parse_zic_offset(stdoff)) {
            open_zone = name;
            open_offset = *offset;
          }
        }
      } else if (tag == "L") {
        close_open(false);
        std::string target, name;
        fields >> target >> name;
        // A link is listed as a name but gets no entry in fixed, even when its target has one.
        if (!name.empty()) out.names.push_back(name);
      } else if (tag == "R") {
        close_open(false);
      } else {
        close_open(true);  // a continuation line of the zone above
      }
    }
    // The last zone of the file has no following line to settle it.
    close_open(false);
  } else {
    // Without the index, the zones the library found, less the files that are no zones.
    try {
      // Loading the library's database can throw. Names collected so far are kept; with none
      // collected, is_known_time_zone refuses every name.
      for (const auto& zone : date::get_tzdb().zones) {
        std::string_view name = zone.name();
        if (name == "localtime" || name == "posixrules" || name.starts_with("posix/") || name.starts_with("right/"))
          continue;
        out.names.emplace_back(name);
      }
    } catch (const std::exception&) {
    }
  }
  // The binary search in is_known_time_zone needs this order, and unique drops only neighbouring
  // duplicates, so it has to come after the sort.
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

const ZoneNames& zone_names() {
  // Built on the first call; the language makes other threads wait for it, and afterwards the list
  // is only read, so it needs no lock.
  static const ZoneNames names = load_names();
  return names;
}

// Rounds down where C++ division rounds towards zero, so instants before 1970 land on the right
// day: -1 / 86400 is 0, but floor_div(-1, 86400) is -1, which is 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
      .time_since_epoch()
      .count();
}

bool is_leap(int year) { return std::chrono::year{year}.is_leap(); }

// A small reader over the footer's text; every read fails on anything out of its grammar.
class RuleText {
 public:
  explicit RuleText(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  // Moves only on a match, so it also serves as the test for optional parts. The larger reads do
  // not go back when they fail, so a caller has to give up rather than try another form.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek_sign_or_digit() const {
    return at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-' || (text_[at_] >= '0' && text_[at_] <= '9'));
  }
  // "CET", or "<+02>" in angle brackets.
  bool name() {
    if (take('<')) {
      std::size_t close = text_.find('>', at_);
      // At least three characters must stand between the brackets: in "<+02>" close is 4 and at_
      // is 1, which just passes.
      if (close == std::string_view::npos || close - at_ < 3) return false;
      at_ = close + 1;
      return true;
    }
    std::size_t start = at_;
    while (at_ < text_.size() && ((text_[at_] >= 'A' && text_[at_] <= 'Z') || (text_[at_] >= 'a' && text_[at_] <= 'z')))
      ++at_;
    return at_ - start >= 3;
  }
  std::optional<int> number(int most) {
    std::size_t start = at_;
    int value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + (text_[at_] - '0');
      // Checked after each digit, so a long run of digits stops here before value can overflow.
      if (value > most) return std::nullopt;
      ++at_;
    }
    if (at_ == start) return std::nullopt;
    return value;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours up to `most_hours`.
  std::optional<std::int64_t> duration(int most_hours) {
    // The sign is held apart and applied to the whole: "-1:30" is -(3600 + 1800) = -5400, and
    // "-0:30" stays negative although its hour is zero.
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto hours = number(most_hours);
    if (!hours) return std::nullopt;
    std::int64_t total = *hours * 3600;
    if (take(':')) {
      auto minutes = number(59);
      if (!minutes) return std::nullopt;
      total += *minutes * 60;
      if (take(':')) {
        auto seconds = number(59);
        if (!seconds) return std::nullopt;
        total += *seconds;
      }
    }
    return sign * total;
  }
  // The first character picks the form. J60 is 1 March in every year; a bare 59 is 1 March in a
  // common year but 29 February in a leap year; M3.5.0 is the last Sunday of March. Without a "/"
  // part the time keeps its default of 02:00.
  std::optional<PosixZoneRule::Change> change() {
    using Kind = PosixZoneRule::Change::Kind;
    PosixZoneRule::Change out;
    if (take('J')) {
      auto day = number(365);
      if (!day || *day < 1) return std::nullopt;
      out.kind = Kind::JulianNoLeap;
      out.day = *day;
    } else if (take('M')) {
      auto month = number(12);
      if (!month || *month < 1 || !take('.')) return std::nullopt;
      auto week = number(5);
      if (!week || *week < 1 || !take('.')) return std::nullopt;
      auto weekday = number(6);
      if (!weekday) return std::nullopt;
      out.kind = Kind::MonthWeekDay;
      out.month = *month;
      out.week = *week;
      out.weekday = *weekday;
    } else {
      auto day = number(365);
      if (!day) return std::nullopt;
      out.kind = Kind::ZeroBasedDay;
      out.day = *day;
    }
    if (take('/')) {
      // The time may be negative or longer than a day and so move the change to another date:
      // "M3.4.4/50" is 50 hours after the start of the fourth Thursday, which is Saturday at
      // 02:00.
      auto time = duration(167);
      if (!time) return std::nullopt;
      out.time = *time;
    }
    return out;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The local day (days since 1970-01-01) on which a change falls in `year`.
std::int64_t change_day(const PosixZoneRule::Change& change, int year) {
  using Kind = PosixZoneRule::Change::Kind;
  const std::int64_t january_first = days_from_civil(year, 1, 1);
  switch (change.kind) {
    // Jn never counts 29 February, so from day 60 on a leap year needs one day more: J60 in 2024
    // is january_first + 60, 1 March.
    case Kind::JulianNoLeap: return january_first + change.day - 1 + (is_leap(year) && change.day >= 60 ? 1 : 0);
    case Kind::ZeroBasedDay: return january_first + change.day;
    case Kind::MonthWeekDay: break;
  }
  const auto month = static_cast<unsigned>(change.month);
  const std::int64_t first = days_from_civil(year, month, 1);
  // The remainder of a negative day count is negative, so 7 is added before the shift to keep the
  // result between 0 and 6.
  const std::int64_t first_weekday = (first % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  // M10.5.0 in 2024: 1 October is a Tuesday (2), so the first Sunday is 5 days on, 6 October. Four
  // weeks more give 3 November, past the month, and the loop below steps back to 27 October.
  std::int64_t day = first + (change.weekday - first_weekday + 7) % 7 + (change.week - 1) * 7;
  const int next_year = month == 12 ? year + 1 : year;
  const std::int64_t next_month = days_from_civil(next_year, month == 12 ? 1 : month + 1, 1);
  while (day >= next_month) day -= 7;  // week 5: the last such weekday of the month
  return day;
}

// The footer of a version 2 or later zone file: the text between its last two line feeds.
std::optional<std::string> zone_file_footer(std::string_view name) {
  std::ifstream in(std::string("/usr/share/zoneinfo/") + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  char magic[5] = {};
  // The fifth byte is the format version as a character; version 1 files have a zero byte there
  // and carry no footer.
  if (!in.read(magic, 5) || std::string_view(magic, 4) != "TZif" || magic[4] < '2') return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::int64_t>(in.tellg());
  // Only the end of the file is read. A footer too long for these bytes shows no opening line feed
  // and counts as absent.
  const std::int64_t tail = std::min<std::int64_t>(size, 256);
  std::string end(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  if (!in.read(end.data(), tail) || end.empty() || end.back() != '\n') return std::nullopt;
  end.pop_back();
  std::size_t start = end.rfind('\n');
  if (start == std::string::npos) return std::nullopt;
  return end.substr(start + 1);
}

// Per zone name, read once: the footer's rule and where the file's table ends, or nothing.
const TimeZone::Continuation* continuation_of(std::string_view name, const date::time_zone* zone);

}  // namespace

// "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard_offset of 3600, a daylight_offset of 7200 (one
// hour more, as none is written), a start time of 7200 and an end time of 10800. Text left over
// after the second date fails the parse.
std::optional<PosixZoneRule> PosixZoneRule::parse(std::string_view text) {
  RuleText in(text);
  PosixZoneRule out;
  if (!in.name()) return std::nullopt;
  auto standard = in.duration(24);
  if (!standard) return std::nullopt;
  out.standard_offset = -*standard;  // the text counts hours west
  if (in.done()) return std::nullopt;  // no daylight saving
  if (!in.name()) return std::nullopt;
  out.daylight_offset = out.standard_offset + 3600;
  if (in.peek_sign_or_digit()) {
    auto daylight = in.duration(24);
    if (!daylight) return std::nullopt;
    out.daylight_offset = -*daylight;
  }
  if (!in.take(',')) return std::nullopt;
  auto start = in.change();
  if (!start || !in.take(',')) return std::nullopt;
  auto end = in.change();
  if (!end || !in.done()) return std::nullopt;
  out.start = *start;
  out.end = *end;
  return out;
}

std::int64_t PosixZoneRule::offset_at(std::int64_t utc_seconds) const {
  const std::int64_t local_day = floor_div(utc_seconds + standard_offset, kSecondsPerDayZone);
  // The year is taken from the date in standard time: at an offset of 3600, 23:30 UTC on 31
  // December 2023 already belongs to 2024.
  const int year = static_cast<int>(std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{local_day}}}.year());
  // Each change is told in the time in force just before it, so the two lines subtract different
  // offsets. For the CET rule in 2024, 31 March 02:00 less 1 hour and 27 October 03:00 less 2
  // hours both give 01:00 UTC.
  const std::int64_t begins = change_day(start, year) * kSecondsPerDayZone + start.time - standard_offset;
  const std::int64_t ends = change_day(end, year) * kSecondsPerDayZone + end.time - daylight_offset;
  // Southern zones save daylight across the new year: their summer is outside [ends, begins).
  const bool daylight = begins < ends ? (utc_seconds >= begins && utc_seconds < ends)
                                      : !(utc_seconds >= ends && utc_seconds < begins);
  return daylight ? daylight_offset : standard_offset;
}

namespace {

const TimeZone::Continuation* continuation_of(std::string_view name, const date::time_zone* zone) {
  static std::mutex mutex;
  // A null entry is an answer too: a zone without a usable footer is not read again. Entries are
  // never erased or replaced, which keeps the raw pointers held by TimeZone values valid.
  static std::map<std::string, std::unique_ptr<TimeZone::Continuation>, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(name); it != known.end()) return it->second.get();
  }
  // The zone's file is read without the lock, so no other zone's lookup waits on the disk; when
  // two threads read one zone, the first to come back is kept.
  std::unique_ptr<TimeZone::Continuation> found;
  if (auto footer = zone_file_footer(name)) {
    if (auto rule = PosixZoneRule::parse(*footer)) {
      try {
        // The period that begins at the last transition is the one the library gives for ever after.
        auto last = zone->get_info(date::sys_seconds{std::chrono::seconds{kFarFuture}});
        found = std::make_unique<TimeZone::Continuation>(
            TimeZone::Continuation{std::chrono::duration_cast<std::chrono::seconds>(last.begin.time_since_epoch()).count(),
                                   *rule});
      } catch (const std::exception&) {
      }
    }
  }
  std::lock_guard lock(mutex);
  return known.try_emplace(std::string(name), std::move(found)).first->second.get();
}

}  // namespace

bool is_known_time_zone(std::string_view name) {
  const auto& names = zone_names().names;
  return std::binary_search(names.begin(), names.end(), name, std::less<>{});
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  // Comes first because continuation_of builds a file path from the name, and because the library
  // may know names that the list leaves out.
  if (!is_known_time_zone(name)) return std::nullopt;
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return TimeZone(zone, 0, continuation_of(name, zone));
  } catch (const std::exception&) {
  }
  // Reached when the library threw; a zone with one unchanging offset can still be served from the
  // index.
  const auto& fixed = zone_names().fixed;
  if (auto it = fixed.find(name); it != fixed.end()) return TimeZone(nullptr, it->second);
  return std::nullopt;
}

std::int64_t TimeZone::offset_at(std::int64_t utc_seconds) const {
  if (zone_ == nullptr) return fixed_offset_;
  if (continuation_ != nullptr && utc_seconds >= continuation_->table_end) return continuation_->rule.offset_at(utc_seconds);
  auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}});
  return info.offset.count();
}

TimeZone::Resolution TimeZone::resolve(std::int64_t local_seconds) const {
  if (zone_ == nullptr) return {1, local_seconds - fixed_offset_};
  // A day clear of the table's end: both readings of the wall clock fall under the rule.
  if (continuation_ != nullptr && local_seconds - kSecondsPerDayZone >= continuation_->table_end) {
    const PosixZoneRule& rule = continuation_->rule;
    Resolution out;
    // Each offset is tried and kept only if the rule confirms it at the resulting instant. With
    // the CET rule, 02:30 on 27 October 2024 fits both, as 00:30 and 01:30 UTC, so count is 2 and
    // first is 00:30. On 31 March 02:30 fits neither, and count stays 0.
    for (std::int64_t offset : {rule.standard_offset, rule.daylight_offset}) {
      const std::int64_t utc = local_seconds - offset;
      if (rule.offset_at(utc) != offset) continue;
      // If the rule's two offsets are equal, both turns give the same instant, which must count
      // once.
      if (out.count == 1 && out.first == utc) continue;
      out.first = out.count == 0 ? utc : std::min(out.first, utc);
      ++out.count;
    }
    return out;
  }
  auto info = zone_->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  switch (info.result) {
    case date::local_info::unique: return {1, local_seconds - info.first.offset.count()};
    case date::local_info::ambiguous: {
      std::int64_t a = local_seconds - info.first.offset.count();
      std::int64_t b = local_seconds - info.second.offset.count();
      return {2, std::min(a, b)};
    }
    // What remains is a time the clocks jumped over: no instant shows it, and first means nothing.
    default: return {0, 0};
  }
}

}  // namespace zorvi::scheduler
