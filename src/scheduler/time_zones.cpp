#include "scheduler/time_zones.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zorvi::scheduler {

namespace {

constexpr const char* kZoneInfoIndex = "/usr/share/zoneinfo/tzdata.zi";

// "-5", "5:30", "0": a zic offset in seconds.
std::optional<std::int64_t> parse_zic_offset(std::string_view text) {
  int sign = 1;
  if (!text.empty() && text.front() == '-') {
    sign = -1;
    text.remove_prefix(1);
  }
  std::int64_t total = 0;
  std::int64_t unit = 3600;
  while (unit >= 1) {
    std::size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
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

struct ZoneNames {
  std::vector<std::string> names;                // sorted, zones and links
  std::map<std::string, std::int64_t, std::less<>> fixed;  // single-line zones without rules
};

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
        if (!name.empty()) out.names.push_back(name);
      } else if (tag == "R") {
        close_open(false);
      } else {
        close_open(true);  // a continuation line of the zone above
      }
    }
    close_open(false);
  } else {
    // Without the index, the zones the library found, less the files that are no zones.
    try {
      for (const auto& zone : date::get_tzdb().zones) {
        std::string_view name = zone.name();
        if (name == "localtime" || name == "posixrules" || name.starts_with("posix/") || name.starts_with("right/"))
          continue;
        out.names.emplace_back(name);
      }
    } catch (const std::exception&) {
    }
  }
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

const ZoneNames& zone_names() {
  static const ZoneNames names = load_names();
  return names;
}

}  // namespace

bool is_known_time_zone(std::string_view name) {
  const auto& names = zone_names().names;
  return std::binary_search(names.begin(), names.end(), name, std::less<>{});
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  if (!is_known_time_zone(name)) return std::nullopt;
  try {
    return TimeZone(date::locate_zone(name), 0);
  } catch (const std::exception&) {
  }
  const auto& fixed = zone_names().fixed;
  if (auto it = fixed.find(name); it != fixed.end()) return TimeZone(nullptr, it->second);
  return std::nullopt;
}

std::int64_t TimeZone::offset_at(std::int64_t utc_seconds) const {
  if (zone_ == nullptr) return fixed_offset_;
  auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}});
  return info.offset.count();
}

TimeZone::Resolution TimeZone::resolve(std::int64_t local_seconds) const {
  if (zone_ == nullptr) return {1, local_seconds - fixed_offset_};
  auto info = zone_->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  switch (info.result) {
    case date::local_info::unique: return {1, local_seconds - info.first.offset.count()};
    case date::local_info::ambiguous: {
      std::int64_t a = local_seconds - info.first.offset.count();
      std::int64_t b = local_seconds - info.second.offset.count();
      return {2, std::min(a, b)};
    }
    default: return {0, 0};
  }
}

}  // namespace zorvi::scheduler
