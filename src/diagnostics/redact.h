#pragma once
// Keeps API keys, bearer credentials and e-mail addresses out of diagnostics.
#include <string>
#include <string_view>

namespace zorvi::diag {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every match of the key, bearer and e-mail patterns, in that order, becomes "[redacted]".
// Safe on any thread; the patterns are compiled once, on first use.
std::string redact_text(std::string_view text);

}  // namespace zorvi::diag
