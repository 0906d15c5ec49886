#include "files/name_pattern.h"

#include <utility>

#include "base/pcre2_library.h"

namespace zorvi::files {

namespace {
constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";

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
  for (char c : query) {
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
      match_data_(std::exchange(other.match_data_, nullptr)) {}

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
  int rc = base::pcre2().pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr);
  return rc >= 0;
}

FileResult<NamePattern> compile_name_pattern(std::string_view query) {
  if (query.empty() || query.size() > kMaxQueryBytes) return file_error(code::kInvalidQuery, message::kQueryLength);
  NamePattern pattern;
  pattern.source_ = name_pattern_source(query);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // "$" only at the very end, as a whole-name match needs; names are UTF-8 text here.
  pcre2_code* code = base::pcre2().pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.source_.data()), pattern.source_.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code) return file_error(code::kInvalidQuery, message::kPatternInvalid);
  (void)base::pcre2().pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pattern.code_ = code;
  pattern.match_data_ = base::pcre2().pcre2_match_data_create_from_pattern(code, nullptr);
  if (!pattern.match_data_) return file_error(code::kInvalidQuery, message::kPatternInvalid);
  return pattern;
}

}  // namespace zorvi::files
