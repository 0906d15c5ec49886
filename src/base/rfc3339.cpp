/*
 * Converts between RFC 3339 text and numbers. scan_rfc3339 moves one cursor left to right and
 * reports the first part that fails; the date and time of day are range-checked only after the
 * whole text has parsed. The append functions build text from a day count, a second of the day and
 * nanoseconds, and leave the offset or Z to the caller.
 */
#include "base/rfc3339.h"

#include <chrono>
#include <string>

namespace zorvi::base {
namespace chr = std::chrono;
namespace {

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

}  // namespace

std::expected<Rfc3339Fields, Rfc3339Fault> scan_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // The cursor moves only when all the digits are there, though value may already have changed on
  // failure.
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
  using Fault = Rfc3339Fault;

  Rfc3339Fields f;
  if (!digits(4, f.year) || !expect('-') || !digits(2, f.month) || !expect('-') || !digits(2, f.day))
    return std::unexpected(Fault::Date);
  if (!expect('T') && !expect('t') && !expect(' ')) return std::unexpected(Fault::Separator);
  if (!digits(2, f.hour) || !expect(':') || !digits(2, f.minute) || !expect(':') || !digits(2, f.second))
    return std::unexpected(Fault::Time);
  if (expect('.')) {
    std::size_t start = i;
    // Weight of the next digit in nanoseconds: ".25" adds 200'000'000 and 50'000'000. After nine
    // digits it reaches 0, so further digits are accepted but cut off.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      f.nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::unexpected(Fault::Fraction);
  }
  if (!expect('Z') && !expect('z')) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::unexpected(Fault::Offset);
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return std::unexpected(Fault::Offset);
    if (oh > 23 || om > 59) return std::unexpected(Fault::OffsetRange);
    // The sign covers hours and minutes together: "-05:30" gives -330.
    f.offset_minutes = sign * (oh * 60 + om);
  }
  if (i != s.size()) return std::unexpected(Fault::Trailing);

  std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                  std::chrono::day{static_cast<unsigned>(f.day)}};
  // Rejects days the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::unexpected(Fault::NoSuchDate);
  // Second 60 is let through for leap seconds, at any hour and minute, so callers must cope with
  // it.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::unexpected(Fault::TimeRange);
  return f;
}

void append_rfc3339_date_time(std::string& out, std::int64_t days, std::int64_t second_of_day) {
  // Days count from 1970-01-01; negative values give earlier dates.
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  int year = static_cast<int>(ymd.year());
  // The sign goes out first because padding would otherwise land before it: -5 must give "-0005",
  // not "00-5".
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
  // Expects 0 to 86399: 3661 gives 01:01:01, while 86400 would print as hour 24.
  append_padded(out, second_of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, second_of_day % 60, 2);
}

void append_rfc3339_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 gives ".250" and
  // 120'000 gives ".000120".
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_padded(out, nanos / 1'000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

void append_rfc3339_millis(std::string& out, std::uint32_t nanos) {
  out.push_back('.');
  // Truncates rather than rounds, so 999'999'999 gives ".999" and never carries into the seconds.
  append_padded(out, nanos / 1'000'000, 3);
}

}  // namespace zorvi::base
