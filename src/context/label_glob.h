#pragma once
// Window and webview label globs, compiled once: "*" any run of characters (none included),
// "?" exactly one character, "[...]" one character of the set (ranges "a-z", "!" or "^" first
// to negate), anything else itself. Matched against the whole label, case-sensitively, by
// Unicode scalar value.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::context {

class LabelGlob {
 public:
  static std::expected<LabelGlob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& pattern() const { return pattern_; }
  bool operator==(const LabelGlob& other) const { return pattern_ == other.pattern_; }

 private:
  struct Range {
    char32_t first, last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Set } kind;
    char32_t literal = 0;
    std::vector<Range> set;
    bool negated = false;
    bool matches(char32_t c) const;
  };

  std::string pattern_;
  // Shared: a glob is copied into every grant it stands in and never changes once compiled.
  std::shared_ptr<const std::vector<Token>> tokens_;
};

}  // namespace zorvi::context
