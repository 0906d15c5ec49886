#pragma once
// A compiled PCRE2 pattern with Unicode classes (UTF + UCP). `^` and `$` match only at the
// ends of the subject, and invalid UTF-8 in a subject never matches instead of failing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

struct RegexMatch {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Span {
    std::size_t begin = npos;
    std::size_t end = npos;
    bool matched() const { return begin != npos; }
  };
  std::vector<Span> groups;  // group 0 is the whole match

  std::size_t begin() const { return groups[0].begin; }
  std::size_t end() const { return groups[0].end; }
  std::string_view group(std::string_view subject, std::size_t index) const;
};

class Regex {
 public:
  // Fixed patterns only: one that does not compile never matches and says so on standard error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match starting at or after byte `offset`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0) const;
  // Every non-overlapping match, left to right, replaced by `replacement` taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Number of a named group, if the pattern has one of that name.
  std::optional<std::size_t> group_number(std::string_view name) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace zorvi::base
