#include "base/co_wait.h"

#include <vector>

namespace zorvi::base::detail {

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

bool WaitRegistry::add(const std::shared_ptr<AsyncWait>& wait) {
  std::lock_guard lk(mu_);
  if (shut_) return false;
  waits_.emplace(wait.get(), wait);
  return true;
}

void WaitRegistry::remove(AsyncWait* wait) {
  std::shared_ptr<AsyncWait> gone;  // released outside the lock: it may own a coroutine frame
  std::lock_guard lk(mu_);
  auto it = waits_.find(wait);
  if (it == waits_.end()) return;
  gone = std::move(it->second);
  waits_.erase(it);
}

void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<AsyncWait>> waits;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    for (auto& [ptr, wait] : waits_) waits.push_back(std::move(wait));
    waits_.clear();
  }
  // Frames destroyed here may release grants that reach other waits of this context; those
  // are already out of the map and their completions die with the scheduler.
  for (auto& wait : waits) {
    if (wait->try_claim()) wait->abandon();
  }
}

void WaitList::push_back(std::shared_ptr<AsyncWait> wait) {
  AsyncWait& w = *wait;
  w.queue_ref = std::move(wait);
  links_.push_back(w);
}

std::shared_ptr<AsyncWait> WaitList::remove(AsyncWait& w) {
  if (!links_.remove(w)) return nullptr;
  return std::move(w.queue_ref);
}

WaitList::~WaitList() {
  // Owners abort their waits before this; whatever is left only loses the queue's reference.
  while (!empty()) pop_front();
}

}  // namespace zorvi::base::detail
