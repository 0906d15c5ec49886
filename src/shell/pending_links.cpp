/*
 * Guards one optional string with a mutex, so a replace and a take on different threads cannot
 * interleave.
 */
#include "shell/pending_links.h"

#include <utility>

namespace zorvi::shell {

void PendingLinkSlot::replace(std::string value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

std::optional<std::string> PendingLinkSlot::take() {
  std::lock_guard lock(mutex_);
  // The exchange is needed because moving from an optional leaves it engaged, and a second take
  // would then return a moved-from string.
  return std::exchange(value_, std::nullopt);
}

}  // namespace zorvi::shell
