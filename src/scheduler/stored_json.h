#pragma once
// The reader of the scheduler's stored JSON files. Unlike a plain parse, an object keeps every
// member in text order, a repeated key included, so that the record readers can refuse a key
// given twice where the format says so and skip repeats of keys nobody reads.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace zorvi::scheduler {

// Exactly one JSON value with only space, tab, line feed and carriage return around it; a
// byte-order mark is not white space. "-0" reads as the floating-point -0.0, so no counter takes
// it for a non-negative integer. Nesting is limited to base::kMaxJsonDepth.
std::expected<platform::Json, std::string> parse_stored_json(std::string_view text);

}  // namespace zorvi::scheduler
