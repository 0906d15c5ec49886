#include "files/name_pattern.h"

#include <utility>

#include "base/pcre2_library.h"

namespace zorvi::files {

namespace {
constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
// The automaton's states: three ints each, about two per query character at most.
constexpr std::size_t kFirstWorkspace = 1024;
constexpr std::size_t kMaxWorkspace = std::size_t{1} << 20;

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}
}  // namespace

std::string name_pattern_source(std::string_view query) {
  std::string escaped;
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    // "**" matches what "*" does.
    if (c == '*' && i > 0 && query[i - 1] == '*') continue;
    if (kMeta.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  escaped = replace_all(escaped, "\\*", ".*");
  escaped = replace_all(escaped, "\\?", ".");
  return "(?i)^" + escaped + "$";
}

NamePattern::NamePattern(NamePattern&& other) noexcept
    : source_(std::move(other.source_)),
      code_(std::exchange(other.code_, nullptr)),
      match_data_(std::exchange(other.match_data_, nullptr)),
      automaton_(other.automaton_),
      workspace_(std::move(other.workspace_)) {}

NamePattern& NamePattern::operator=(NamePattern&& other) noexcept {
  if (this != &other) {
    this->~NamePattern();
    new (this) NamePattern(std::move(other));
  }
  return *this;
}

NamePattern::~NamePattern() {
  if (match_data_) base::pcre2().pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  if (code_) base::pcre2().pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool NamePattern::matches(std::string_view name) const {
  auto* code = static_cast<pcre2_code*>(code_);
  auto* data = static_cast<pcre2_match_data*>(match_data_);
  auto subject = reinterpret_cast<PCRE2_SPTR>(name.data());
  // Two "*" at most: the backtracking matcher tries each pair of splits of a name (a few hundred
  // bytes at most) once, far faster than the automaton for the common "*word*".
  if (!automaton_) return base::pcre2().pcre2_match(code, subject, name.size(), 0, 0, data, nullptr) >= 0;
  while (true) {
    int rc = base::pcre2().pcre2_dfa_match(code, subject, name.size(), 0, PCRE2_DFA_SHORTEST, data, nullptr,
                                           workspace_.data(), workspace_.size());
    if (rc != PCRE2_ERROR_DFA_WSSIZE || workspace_.size() >= kMaxWorkspace) return rc >= 0;
    workspace_.resize(workspace_.size() * 2);
  }
}

FileResult<NamePattern> compile_name_pattern(std::string_view query) {
  if (query.empty() || query.size() > kMaxQueryBytes) return file_error(code::kInvalidQuery, message::kQueryLength);
  NamePattern pattern;
  pattern.source_ = name_pattern_source(query);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::size_t stars = 0;
  for (std::size_t i = 0; i < query.size(); ++i)
    if (query[i] == '*' && (i == 0 || query[i - 1] != '*')) ++stars;
  pattern.automaton_ = stars > 2;
  // "$" only at the very end, as a whole-name match needs; names are UTF-8 text here. The
  // automaton takes no invalid UTF-8 at all, which comes to the same: a name with a byte that is
  // no text cannot be matched whole.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (!pattern.automaton_) options |= PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code = base::pcre2().pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.source_.data()),
                                                 pattern.source_.size(), options, &error, &offset, nullptr);
  if (!code) return file_error(code::kInvalidQuery, message::kPatternInvalid);
  if (!pattern.automaton_) (void)base::pcre2().pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pattern.code_ = code;
  if (pattern.automaton_) pattern.workspace_.resize(kFirstWorkspace);
  pattern.match_data_ = base::pcre2().pcre2_match_data_create_from_pattern(code, nullptr);
  if (!pattern.match_data_) return file_error(code::kInvalidQuery, message::kPatternInvalid);
  return pattern;
}

}  // namespace zorvi::files
