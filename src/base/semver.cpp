/*
 * Turns version text into its parts and back, and ranks two versions. SemVer::parse cuts the text
 * from the outside in: build metadata at the first "+", then the pre-release at the first "-",
 * then three numbers, with parse_number and parse_identifiers checking the pieces. Failures come
 * back as a sentence that quotes the whole input. compare_precedence relies on what parsing
 * enforces, since numeric identifiers without leading zeros can be ranked by their length.
 */
#include "base/semver.h"

#include <limits>

#include "base/strcat.h"
#include "base/try.h"

namespace zorvi::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::string invalid(std::string_view text, std::string_view why) {
  return cat("Invalid version \"", text, "\": ", why, ".");
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view whole, std::string_view part,
                                                       std::string_view what) {
  if (part.empty()) return std::unexpected(invalid(whole, cat("the ", what, " number is missing")));
  if (!all_digits(part)) return std::unexpected(invalid(whole, cat("the ", what, " number is not a number")));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(invalid(whole, cat("the ", what, " number has a leading zero")));
  std::uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161, a 5 gives exactly the largest 64-bit value and passes; for a 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected(invalid(whole, cat("the ", what, " number is too large")));
    value = value * 10 + digit;
  }
  return value;
}

// Splits at "." into identifiers; each must be non-empty and of [0-9A-Za-z-].
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view whole,
                                                                       std::string_view part,
                                                                       bool pre_release) {
  std::vector<std::string> out;
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  // Runs once more than there are dots, so "a..b", a trailing dot and an empty part all reach the
  // empty-identifier check.
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(invalid(whole, cat("the ", what, " has an empty identifier")));
    for (char c : id)
      if (!is_ident_char(c))
        return std::unexpected(invalid(whole, cat("the ", what, " has a character other than letters, digits and \"-\"")));
    // Only pre-release identifiers are ranked, so only they need a single spelling per number:
    // "01" fails, "0" and "01a" pass, and build metadata may hold "001".
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(invalid(whole, "a numeric pre-release identifier has a leading zero"));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers of any length, without leading zeros: a longer one is larger.
std::weak_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Works on the digits, so no length can overflow: "10" beats "9" by size, and "12" against "15"
  // is settled by text order, which equals numeric order at the same length.
  if (a.size() != b.size()) return a.size() < b.size() ? std::weak_ordering::less : std::weak_ordering::greater;
  int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) return compare_numeric(a, b);
  if (an) return std::weak_ordering::less;
  if (bn) return std::weak_ordering::greater;
  int c = a.compare(b);  // ASCII order
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  // The flags tell "1.0.0-" from "1.0.0": both leave pre_part empty, but the first must fail for
  // its empty identifier.
  bool has_build = false, has_pre = false;
  // The "+" is looked for first because build metadata may hold a "-" of its own: in "1.0.0+a-b"
  // the dash must not open a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(invalid(text, "expected major.minor.patch"));
    if (i == 2 && dot != std::string_view::npos)
      return std::unexpected(invalid(text, "expected major.minor.patch"));
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  SemVer v;
  ZORVI_TRY(major, parse_number(text, parts[0], "major"));
  ZORVI_TRY(minor, parse_number(text, parts[1], "minor"));
  ZORVI_TRY(patch, parse_number(text, parts[2], "patch"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  if (has_pre) {
    ZORVI_TRY(pre, parse_identifiers(text, pre_part, true));
    v.pre = std::move(pre);
  }
  if (has_build) {
    ZORVI_TRY(build, parse_identifiers(text, build_part, false));
    v.build = std::move(build);
  }
  return v;
}

// Gives a parsed version back as the very text it came from, since parse accepts one spelling for
// each number.
std::string SemVer::to_string() const {
  std::string out = cat(major, '.', minor, '.', patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += cat(i == 0 ? '-' : '.', pre[i]);
  for (std::size_t i = 0; i < build.size(); ++i) out += cat(i == 0 ? '+' : '.', build[i]);
  return out;
}

std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    auto c = compare_identifier(a.pre[i], b.pre[i]);
    if (c != 0) return c;
  }
  // The shared fields were all equal, so "alpha" with one field ranks below "alpha.1" with two.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace zorvi::base
