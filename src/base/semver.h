#pragma once
// Semantic versions (semver.org 2.0.0): parse, print, and compare by precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata identifiers; no part in precedence

  // Strict: no leading "v", no surrounding blanks, no leading zeros in numeric parts.
  static std::expected<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;

  // Equal means the same text; use <=> (or compare_precedence) for version order.
  bool operator==(const SemVer&) const = default;
};

// Precedence: major, minor, patch numerically; a pre-release is lower than its release;
// pre-release identifiers compare field by field, numeric ones as numbers and below
// alphanumeric ones, and a shorter list loses when all of its fields are equal.
// Build metadata is ignored, so versions differing only in it are equivalent.
std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b);

inline std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare_precedence(a, b); }

}  // namespace zorvi::base
