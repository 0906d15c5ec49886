#pragma once
// The folded form names sort and match by: the full Unicode lower-case mapping (U+0130 becomes
// "i" + U+0307), the final-sigma rule, no locale rules.
#include <string>
#include <string_view>

namespace zorvi::files {

// `text` must be valid UTF-8 (names are made so with U+FFFD first).
void fold_into(std::string_view text, std::string& out);
std::string fold_text(std::string_view text);

// Lossy text of a name (invalid bytes become U+FFFD), then folded.
std::string fold_name(std::string_view raw_name);
void fold_into_name(std::string_view raw_name, std::string& out);

}  // namespace zorvi::files
