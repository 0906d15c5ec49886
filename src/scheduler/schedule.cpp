#include "scheduler/schedule.h"

#include <array>
#include <chrono>
#include <limits>

#include "base/strcat.h"
#include "scheduler/stored_readers.h"
#include "scheduler/time_zones.h"

namespace zorvi::scheduler {

namespace {

using platform::OrderedJson;
using platform::ReadResult;
namespace jr = platform::json_reader;
using stored::Error;

constexpr std::array<std::string_view, 4> kFreqNames = {"daily", "weekly", "monthly", "interval"};
constexpr std::array<std::string_view, 2> kKindNames = {"once", "recurring"};
constexpr std::string_view kScheduleExpecting = "internally tagged enum Schedule";
constexpr std::string_view kRuleExpecting = "struct RecurrenceRule";

ReadResult<RecurrenceFreq> read_freq_name(std::string_view name) {
  for (std::size_t i = 0; i < kFreqNames.size(); ++i)
    if (kFreqNames[i] == name) return static_cast<RecurrenceFreq>(i);
  return std::unexpected(jr::unknown_variant(name, kFreqNames));
}

// "daily", or {"daily": null} / {"daily": {}}.
ReadResult<RecurrenceFreq> read_freq(StoredValue value) {
  if (value.is_string()) return read_freq_name(value.string());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(stored::invalid_value(value, "map with a single key"));
    StoredValue unit = value.first();
    auto freq = read_freq_name(unit.key());
    if (!freq) return freq;
    if (!unit.is_null() && !(unit.is_object() && unit.size() == 0))
      return std::unexpected(stored::invalid_type(unit, "unit variant"));
    return freq;
  }
  return std::unexpected(stored::invalid_type(value, "enum RecurrenceFreq"));
}

Error read_into(StoredValue v, RecurrenceFreq& out) {
  auto freq = read_freq(v);
  if (!freq) return std::move(freq.error());
  out = *freq;
  return std::nullopt;
}

ReadResult<RecurrenceRule> read_rule_object(StoredValue value) {
  RecurrenceRule rule;
  constexpr std::array<std::string_view, 6> keys = {"freq", "atTime", "byWeekday", "byMonthday", "everyMinutes", "tz"};
  std::array<bool, 6> seen{};
  for (StoredValue member = value.first(); member.valid(); member = member.next()) {
    std::size_t index = keys.size();
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == member.key()) index = k;
    if (index == keys.size()) continue;
    if (seen[index]) return std::unexpected(stored::duplicate_field(keys[index]));
    seen[index] = true;
    Error error;
    switch (index) {
      case 0: error = read_into(member, rule.freq); break;
      case 1: error = stored::read_nullable(member, rule.at_time); break;
      case 2: error = stored::read_nullable(member, rule.by_weekday); break;
      case 3: error = stored::read_nullable(member, rule.by_monthday); break;
      case 4: error = stored::read_nullable(member, rule.every_minutes); break;
      case 5: error = stored::read(member, rule.tz); break;
    }
    if (error) return std::unexpected(std::move(*error));
  }
  if (!seen[0]) return std::unexpected(jr::missing_field("freq"));
  if (!seen[5]) return std::unexpected(jr::missing_field("tz"));
  return rule;
}

ReadResult<RecurrenceRule> read_rule_array(StoredValue value) {
  if (value.size() < 6)
    return std::unexpected(jr::invalid_length(value.size(), base::cat(kRuleExpecting, " with 6 elements")));
  if (value.size() > 6) return std::unexpected(jr::invalid_length(value.size(), "fewer elements in array"));
  RecurrenceRule rule;
  StoredValue v = value.first();
  Error e = read_into(v, rule.freq);
  if (!e) e = stored::read_nullable(v = v.next(), rule.at_time);
  if (!e) e = stored::read_nullable(v = v.next(), rule.by_weekday);
  if (!e) e = stored::read_nullable(v = v.next(), rule.by_monthday);
  if (!e) e = stored::read_nullable(v = v.next(), rule.every_minutes);
  if (!e) e = stored::read(v = v.next(), rule.tz);
  if (e) return std::unexpected(std::move(*e));
  return rule;
}

ReadResult<Schedule> read_body(std::size_t kind, StoredValue body) {
  if (kind == 0) {
    std::string run_at;
    if (auto e = stored::read(body, run_at)) return std::unexpected(std::move(*e));
    return Schedule::once(std::move(run_at));
  }
  auto rule = RecurrenceRule::read_stored(body);
  if (!rule) return std::unexpected(std::move(rule.error()));
  return Schedule::recurring(std::move(*rule));
}

ReadResult<std::size_t> read_kind(StoredValue tag) {
  if (!tag.is_string()) return std::unexpected(stored::invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == tag.string()) return i;
  return std::unexpected(jr::unknown_variant(tag.string(), kKindNames));
}

}  // namespace

std::string_view freq_name(RecurrenceFreq freq) { return kFreqNames[static_cast<std::size_t>(freq)]; }

ReadResult<RecurrenceRule> RecurrenceRule::read_stored(StoredValue value) {
  if (value.is_object()) return read_rule_object(value);
  if (value.is_array()) return read_rule_array(value);
  return std::unexpected(stored::invalid_type(value, kRuleExpecting));
}

ReadResult<RecurrenceRule> RecurrenceRule::read_json(const OrderedJson& value) {
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

OrderedJson RecurrenceRule::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["freq"] = freq_name(freq);
  if (at_time) out["atTime"] = *at_time;
  if (by_weekday) {
    OrderedJson days = OrderedJson::array();
    for (auto d : *by_weekday) days.push_back(d);
    out["byWeekday"] = std::move(days);
  }
  if (by_monthday) out["byMonthday"] = *by_monthday;
  if (every_minutes) out["everyMinutes"] = *every_minutes;
  out["tz"] = tz;
  return out;
}

void RecurrenceRule::write(JsonTextWriter& out) const {
  out.begin_object();
  out.key("freq");
  out.string(freq_name(freq));
  if (at_time) {
    out.key("atTime");
    out.string(*at_time);
  }
  if (by_weekday) {
    out.key("byWeekday");
    out.begin_array();
    for (auto d : *by_weekday) out.number(d);
    out.end_array();
  }
  if (by_monthday) {
    out.key("byMonthday");
    out.number(*by_monthday);
  }
  if (every_minutes) {
    out.key("everyMinutes");
    out.number(*every_minutes);
  }
  out.key("tz");
  out.string(tz);
  out.end_object();
}

ReadResult<Schedule> Schedule::read_stored(StoredValue value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(jr::invalid_length(value.size(), kScheduleExpecting));
    auto kind = read_kind(value.first());
    if (!kind) return std::unexpected(std::move(kind.error()));
    return read_body(*kind, value.first().next());
  }
  if (!value.is_object()) return std::unexpected(stored::invalid_type(value, kScheduleExpecting));

  // The tag first, wherever it stands; the body is read once the variant is known.
  std::optional<StoredValue> tag;
  for (StoredValue m = value.first(); m.valid(); m = m.next()) {
    if (m.key() != "kind") continue;
    if (tag) return std::unexpected(stored::duplicate_field("kind"));
    tag = m;
  }
  if (!tag) return std::unexpected(jr::missing_field("kind"));
  auto kind = read_kind(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));

  std::string_view body_key = *kind == 0 ? "runAt" : "rule";
  std::optional<StoredValue> body;
  for (StoredValue m = value.first(); m.valid(); m = m.next()) {
    if (m.key() != body_key) continue;
    if (body) return std::unexpected(stored::duplicate_field(body_key));
    body = m;
  }
  if (!body) return std::unexpected(jr::missing_field(body_key));
  return read_body(*kind, *body);
}

ReadResult<Schedule> Schedule::read_json(const OrderedJson& value) {
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

OrderedJson Schedule::to_json() const {
  OrderedJson out = OrderedJson::object();
  if (const Once* once = as_once()) {
    out["kind"] = "once";
    out["runAt"] = once->run_at;
  } else {
    out["kind"] = "recurring";
    out["rule"] = std::get<RecurrenceRule>(body).to_json();
  }
  return out;
}

void Schedule::write(JsonTextWriter& out) const {
  out.begin_object();
  out.key("kind");
  if (const Once* once = as_once()) {
    out.string("once");
    out.key("runAt");
    out.string(once->run_at);
  } else {
    out.string("recurring");
    out.key("rule");
    std::get<RecurrenceRule>(body).write(out);
  }
  out.end_object();
}

// ---- validation

namespace {

// Not empty, one optional "+", then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> read_u32_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> hour_minute(std::string_view hour_text, std::string_view minute_text) {
  auto hour = read_u32_text(hour_text);
  auto minute = read_u32_text(minute_text);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60;
}

}  // namespace

std::optional<std::string> validate_at_time(const std::optional<std::string>& at_time) {
  if (!at_time) return std::string(kTimeRequired);
  std::string_view text = *at_time;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::string(kTimeRequired);
  if (!hour_minute(text.substr(0, colon), text.substr(colon + 1))) return std::string(kTimeRequired);
  return std::nullopt;
}

std::optional<std::string> validate_schedule(const Schedule& schedule) {
  if (const auto* once = schedule.as_once()) {
    if (!parse_timestamp(once->run_at)) return std::string(kInvalidRunTime);
    return std::nullopt;
  }
  const auto& rule = std::get<RecurrenceRule>(schedule.body);
  if (!is_known_time_zone(rule.tz)) return std::string(kUnknownTimezone);
  switch (rule.freq) {
    case RecurrenceFreq::Daily: return validate_at_time(rule.at_time);
    case RecurrenceFreq::Weekly: {
      if (auto e = validate_at_time(rule.at_time)) return e;
      if (!rule.by_weekday || rule.by_weekday->empty()) return std::string(kPickWeekday);
      for (auto d : *rule.by_weekday)
        if (d >= 7) return std::string(kPickWeekday);
      return std::nullopt;
    }
    case RecurrenceFreq::Monthly: {
      if (auto e = validate_at_time(rule.at_time)) return e;
      if (!rule.by_monthday || *rule.by_monthday < 1 || *rule.by_monthday > 31) return std::string(kMonthdayRange);
      return std::nullopt;
    }
    case RecurrenceFreq::Interval:
      if (!rule.every_minutes) return std::string(kIntervalNeedsCount);
      if (*rule.every_minutes < kMinIntervalMinutes) return base::fmt(kIntervalMinimumTemplate, kMinIntervalMinutes);
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- next run

std::optional<std::int64_t> read_time_of_day(std::string_view at_time) {
  std::size_t colon = at_time.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = at_time.substr(colon + 1);
  return hour_minute(at_time.substr(0, colon), rest.substr(0, rest.find(':')));
}

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr int kSearchDays = 400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool day_passes(const RecurrenceRule& rule, std::int64_t day) {
  switch (rule.freq) {
    case RecurrenceFreq::Daily: return true;
    case RecurrenceFreq::Weekly: {
      if (!rule.by_weekday) return false;
      // 1970-01-01 was a Thursday (4).
      auto weekday = static_cast<std::uint8_t>(((day + 4) % 7 + 7) % 7);
      for (auto d : *rule.by_weekday)
        if (d == weekday) return true;
      return false;
    }
    case RecurrenceFreq::Monthly: {
      if (!rule.by_monthday) return false;
      std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
      return static_cast<unsigned>(ymd.day()) == *rule.by_monthday;
    }
    case RecurrenceFreq::Interval: return false;
  }
  return false;
}

std::optional<Instant> next_calendar_run(const RecurrenceRule& rule, Instant now) {
  auto zone = TimeZone::find(rule.tz);
  if (!zone) return std::nullopt;
  if (!rule.at_time) return std::nullopt;
  auto time_of_day = read_time_of_day(*rule.at_time);
  if (!time_of_day) return std::nullopt;
  std::int64_t today = floor_div(now.seconds + zone->offset_at(now.seconds), kSecondsPerDay);
  for (int i = 0; i < kSearchDays; ++i) {
    std::int64_t day = today + i;
    if (!day_passes(rule, day)) continue;
    std::int64_t local = day * kSecondsPerDay + *time_of_day;
    auto resolved = zone->resolve(local);
    std::optional<std::int64_t> utc;
    if (resolved.count >= 1) {
      utc = resolved.first;
    } else if (auto later = zone->resolve(local + 3600); later.count == 1) {
      utc = later.first;  // in a gap: the hour after, if it is plain
    }
    if (utc && Instant{*utc, 0} > now) return Instant{*utc, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Instant> compute_next_run(const Schedule& schedule, Instant now) {
  if (const auto* once = schedule.as_once()) {
    auto at = parse_timestamp(once->run_at);
    if (at && *at > now) return at;
    return std::nullopt;
  }
  const auto& rule = std::get<RecurrenceRule>(schedule.body);
  if (rule.freq == RecurrenceFreq::Interval) {
    if (!rule.every_minutes || *rule.every_minutes == 0) return std::nullopt;
    return now.plus_seconds(static_cast<std::int64_t>(*rule.every_minutes) * 60);
  }
  return next_calendar_run(rule, now);
}

std::optional<Instant> next_run_after(const Schedule& schedule, Instant anchor, Instant now) {
  const RecurrenceRule* rule = schedule.as_rule();
  if (rule == nullptr || rule->freq != RecurrenceFreq::Interval) return compute_next_run(schedule, now);
  if (!rule->every_minutes || *rule->every_minutes == 0) return std::nullopt;
  std::int64_t every = static_cast<std::int64_t>(*rule->every_minutes) * 60;
  // The smallest k >= 1 with anchor + k * every after now, reached directly.
  // With whole seconds of interval, the fraction of the gap never crosses a grid point.
  std::int64_t k = 1;
  if (now >= anchor) {
    std::int64_t gap = now.seconds - anchor.seconds - (now.nanos < anchor.nanos ? 1 : 0);
    k = gap / every + 1;
  }
  return anchor.plus_seconds(k * every);
}

}  // namespace zorvi::scheduler
