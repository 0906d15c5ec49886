#pragma once
// Values nested past the strict reader's limit are refused where they enter, before anything
// copies, prints or walks them recursively (nlohmann's copy and dump recurse).
#include <cstddef>
#include <string_view>

#include "base/json.h"
#include "platform/json.h"

namespace zorvi::platform {

inline constexpr std::string_view kNestedTooDeep = "the value is nested more than 128 levels deep";

// Without recursion, so that the check itself cannot overflow the stack.
bool nested_deeper_than(const OrderedJson& value, std::size_t limit = base::kMaxJsonDepth);

}  // namespace zorvi::platform
