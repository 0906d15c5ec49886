#include "scheduler/instant.h"

#include <limits>

namespace zorvi::scheduler {
namespace chr = std::chrono;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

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
  std::size_t i = 0;
  auto digits = [&](std::size_t count, int& value) {
    if (i + count > s.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    i += count;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };

  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) return std::nullopt;
  std::uint32_t nanos = 0;
  if (expect('.')) {
    std::size_t start = i;
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (expect('Z') || expect('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  // A leap second is second 59 and one more: the first instant of the next minute.
  std::int64_t secs = days * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Instant{secs, nanos};
}

std::string format_timestamp(Instant instant) {
  std::int64_t days = instant.seconds / 86'400;
  std::int64_t in_day = instant.seconds % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --days;
  }
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  std::string out;
  out.reserve(36);
  int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  append_padded(out, year, 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_padded(out, in_day / 3600, 2);
  out.push_back(':');
  append_padded(out, in_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, in_day % 60, 2);
  if (std::uint32_t ns = instant.nanos; ns != 0) {
    out.push_back('.');
    if (ns % 1'000'000 == 0) {
      append_padded(out, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      append_padded(out, ns / 1'000, 6);
    } else {
      append_padded(out, ns, 9);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace zorvi::scheduler
