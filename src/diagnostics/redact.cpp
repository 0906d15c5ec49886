#include "diagnostics/redact.h"

#include <algorithm>

#include "base/regex.h"

namespace zorvi::diag {
namespace {

// Each compiled on the first text that needs it: most never meet one, and compiling all three
// would cost the start-up's first log line a millisecond. Never destroyed, so that threads still
// logging while the process exits find them intact.
const base::Regex& api_key_pattern() {
  static const base::Regex* compiled = new base::Regex("api_[A-Za-z0-9]{16,}");
  return *compiled;
}
const base::Regex& bearer_pattern() {
  static const base::Regex* compiled = new base::Regex("(?i)bearer\\s+[A-Za-z0-9._\\-]+");
  return *compiled;
}
const base::Regex& email_pattern() {
  static const base::Regex* compiled = new base::Regex("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}");
  return *compiled;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "bearer" in any letter case. None of its letters has a case partner outside ASCII, so this
// finds every text the caseless pattern can match.
bool contains_bearer(std::string_view text) {
  constexpr std::string_view word = "bearer";
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return ascii_lower(a) == b; });
  return it != text.end();
}

}  // namespace

std::string redact_text(std::string_view text) {
  // Each pattern needs a fixed bit of text; most messages have none and skip the matcher.
  std::string out(text);
  if (out.find("api_") != std::string::npos) out = api_key_pattern().replace_all(out, kRedacted);
  if (contains_bearer(out)) out = bearer_pattern().replace_all(out, kRedacted);
  if (out.find('@') != std::string::npos) out = email_pattern().replace_all(out, kRedacted);
  return out;
}

}  // namespace zorvi::diag
