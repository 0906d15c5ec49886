#include "scheduler/instant.h"

#include <limits>

#include "base/rfc3339.h"

namespace zorvi::scheduler {
namespace chr = std::chrono;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Instant Instant::from_system(base::SystemTime time) {
  auto ns = chr::duration_cast<chr::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

namespace {

// seconds * 1e9 + nanos, held at the ends of the 64-bit range.
std::int64_t saturating_nanos(std::int64_t secs, std::int64_t nanos) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t scaled;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &scaled)) return secs > 0 ? kMax : kMin;
  std::int64_t out;
  if (__builtin_add_overflow(scaled, nanos, &out)) return nanos > 0 ? kMax : kMin;
  return out;
}

}  // namespace

base::SystemTime Instant::to_system() const {
  return base::SystemTime(
      chr::duration_cast<base::SystemTime::duration>(chr::nanoseconds(saturating_nanos(seconds, nanos))));
}

chr::nanoseconds difference(Instant a, Instant b) {
  std::int64_t secs;
  if (__builtin_sub_overflow(b.seconds, a.seconds, &secs))
    return b.seconds > a.seconds ? chr::nanoseconds::max() : chr::nanoseconds::min();
  return chr::nanoseconds(saturating_nanos(secs, static_cast<std::int64_t>(b.nanos) - a.nanos));
}

std::optional<Instant> parse_timestamp(std::string_view s) {
  auto fields = base::scan_rfc3339(s);
  if (!fields) return std::nullopt;
  const base::Rfc3339Fields& f = *fields;
  chr::year_month_day ymd{chr::year{f.year}, chr::month{static_cast<unsigned>(f.month)},
                          chr::day{static_cast<unsigned>(f.day)}};
  std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  // A leap second is second 59 and one more: the first instant of the next minute.
  std::int64_t secs = days * 86'400 + f.hour * 3600 + f.minute * 60 + f.second - std::int64_t{f.offset_minutes} * 60;
  return Instant{secs, f.nanos};
}

std::string format_timestamp(Instant instant) {
  std::int64_t days = instant.seconds / 86'400;
  std::int64_t in_day = instant.seconds % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --days;
  }
  std::string out;
  out.reserve(36);
  base::append_rfc3339_date_time(out, days, in_day);
  base::append_rfc3339_fraction(out, instant.nanos);
  out += "+00:00";
  return out;
}

}  // namespace zorvi::scheduler
