#include "platform/json_depth.h"

#include <utility>
#include <vector>

namespace zorvi::platform {

bool nested_deeper_than(const OrderedJson& value, std::size_t limit) {
  // An empty container (the usual body) is its own depth, without a list to walk.
  if (value.is_structured() && value.empty()) return limit < 1;
  // (container, depth of its children)
  std::vector<std::pair<const OrderedJson*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace zorvi::platform
