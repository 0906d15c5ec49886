/*
 * Compiles a pattern once and searches with it through the PCRE2 table loaded at run time. find()
 * is the core: it matches into a buffer owned by the calling thread and copies the offsets out, so
 * a result outlives the next search. replace_all() calls find() from a moving offset. A pattern
 * that failed to compile leaves code_ null, which the searches treat as no match.
 */
#include "base/regex.h"

#include <cstdio>

#include "base/pcre2_library.h"

namespace zorvi::base {
namespace {

// Without PCRE2_DOLLAR_ENDONLY, `$` would also match just before a final newline.
constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// Match data is per thread so that concurrent callers of one shared pattern never meet.
pcre2_match_data* thread_match_data(const pcre2_code* code) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    ~Holder() {
      if (data != nullptr) base::pcre2().pcre2_match_data_free(data);
    }
  };
  thread_local Holder holder;
  std::uint32_t needed = 0;
  base::pcre2().pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &needed);
  needed += 1;
  // One buffer serves all patterns used on this thread, so it grows and never shrinks. A pattern
  // with 20 groups needs 21 pairs and replaces a 16-pair buffer.
  if (holder.pairs < needed) {
    if (holder.data != nullptr) base::pcre2().pcre2_match_data_free(holder.data);
    holder.pairs = needed < 16 ? 16 : needed;
    holder.data = base::pcre2().pcre2_match_data_create(holder.pairs, nullptr);
  }
  return holder.data;
}

}  // namespace

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
  // A group that took no part and one that matched nothing both give an empty view; matched()
  // tells them apart.
  if (index >= groups.size() || !groups[index].matched()) return {};
  return subject.substr(groups[index].begin, groups[index].end - groups[index].begin);
}

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = base::pcre2().pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                 kCompileOptions, &error, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    base::pcre2().pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "[diagnostics] pattern does not compile at %zu: %s\n",
                 static_cast<std::size_t>(error_offset), reinterpret_cast<const char*>(message));
    return;
  }
  // The interpreter stays in use when JIT is not available.
  base::pcre2().pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() {
  if (code_ != nullptr) base::pcre2().pcre2_code_free(as_code(code_));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) const {
  if (code_ == nullptr || offset > subject.size()) return std::nullopt;
  pcre2_code* code = as_code(code_);
  pcre2_match_data* data = thread_match_data(code);
  if (data == nullptr) return std::nullopt;
  int rc = base::pcre2().pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                                     data, nullptr);
  // Negative results cover both "no match" and matching errors, so callers see either as not
  // found.
  if (rc <= 0) return std::nullopt;
  std::uint32_t pairs = base::pcre2().pcre2_get_ovector_count(data);
  std::uint32_t groups = 0;
  base::pcre2().pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  groups += 1;
  if (groups > pairs) groups = pairs;
  const PCRE2_SIZE* ovector = base::pcre2().pcre2_get_ovector_pointer(data);
  RegexMatch match;
  match.groups.resize(groups);
  // rc is one more than the highest group that matched; later groups keep their npos default. For
  // (a)|(b) on "a", rc is 2 and group 2 stays unmatched.
  for (std::uint32_t i = 0; i < groups && i < static_cast<std::uint32_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
  }
  return match;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    auto m = find(subject, offset);
    if (!m) break;
    out.append(subject.substr(copied, m->begin() - copied));
    out.append(replacement);
    copied = m->end();
    if (m->end() > m->begin()) {
      offset = m->end();
      continue;
    }
    // An empty match: step over one whole character so the scan moves on.
    std::size_t next = m->end() + 1;
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    // copied stays at the match, so the character stepped over is still output by the next append.
    // Replacing x* with "-" in "ab" gives "-a-b-".
    offset = next;
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  if (code_ == nullptr) return std::nullopt;
  // The copy supplies the terminating NUL that the lookup needs and a string_view may lack.
  std::string n(name);
  int number = base::pcre2().pcre2_substring_number_from_name(as_code(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  // Negative covers a name the pattern lacks and also one shared by several groups.
  if (number < 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

}  // namespace zorvi::base
