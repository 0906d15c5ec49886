#pragma once
// A query as a whole-name pattern: "*" any run of characters, "?" one character, everything
// else itself without regard to case (Unicode simple case folding). Matching takes time in
// proportion to the name's length times the pattern's, whatever the query: a query of many "*"
// never backtracks.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_command_error.h"

namespace zorvi::files {

inline constexpr std::size_t kMaxQueryBytes = 512;

class NamePattern {
 public:
  NamePattern(NamePattern&&) noexcept;
  NamePattern& operator=(NamePattern&&) noexcept;
  ~NamePattern();

  // Not thread-safe: one matcher per thread (it keeps its match buffer).
  bool matches(std::string_view name) const;
  const std::string& source() const { return source_; }

 private:
  friend FileResult<NamePattern> compile_name_pattern(std::string_view query);
  NamePattern() = default;
  std::string source_;
  void* code_ = nullptr;
  void* match_data_ = nullptr;
  // More than two "*": matched by the automaton, which follows every way through at once, in
  // this workspace.
  bool automaton_ = false;
  mutable std::vector<int> workspace_;
};

// The pattern text the query compiles to, e.g. "(?i)^.*\.md$" for "*.md"; a run of "*" is one.
std::string name_pattern_source(std::string_view query);

FileResult<NamePattern> compile_name_pattern(std::string_view query);

}  // namespace zorvi::files
