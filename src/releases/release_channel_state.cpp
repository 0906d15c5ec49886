/*
 * Keeps pending offers in a map and tracks the ids that are out with an operation in two side
 * sets, all under one mutex. take moves an offer from the map to its caller and notes the id in
 * out_; the caller has to finish with put_back or drop, which clear the id from both sets. A
 * discard that comes in between leaves a mark, and put_back then lets the offer go.
 */
#include "releases/release_channel_state.h"

namespace zorvi::releases {

void ReleaseChannelState::insert(std::string id, PendingRelease offer) {
  std::lock_guard guard(mutex_);
  offers_.insert_or_assign(std::move(id), std::move(offer));
}

std::optional<PendingRelease> ReleaseChannelState::take(std::string_view id) {
  std::lock_guard guard(mutex_);
  auto it = offers_.find(id);
  if (it == offers_.end()) return std::nullopt;
  PendingRelease offer = std::move(it->second);
  // The id is copied from the map's own key, so this has to come before erase(it), which destroys
  // that key.
  out_.insert(it->first);
  offers_.erase(it);
  return offer;
}

bool ReleaseChannelState::put_back(std::string id, PendingRelease offer) {
  std::lock_guard guard(mutex_);
  if (auto it = out_.find(id); it != out_.end()) out_.erase(it);
  // The mark is used up here, so the same id can be stored again later.
  if (auto it = discarded_while_out_.find(id); it != discarded_while_out_.end()) {
    discarded_while_out_.erase(it);
    return false;
  }
  offers_.insert_or_assign(std::move(id), std::move(offer));
  return true;
}

void ReleaseChannelState::drop(std::string_view id) {
  std::lock_guard guard(mutex_);
  if (auto it = out_.find(id); it != out_.end()) out_.erase(it);
  if (auto it = discarded_while_out_.find(id); it != discarded_while_out_.end()) discarded_while_out_.erase(it);
}

void ReleaseChannelState::discard(std::string_view id) {
  std::lock_guard guard(mutex_);
  if (auto it = offers_.find(id); it != offers_.end()) {
    offers_.erase(it);
  } else if (auto out = out_.find(id); out != out_.end()) {
    // An id that is neither stored nor out leaves no mark.
    discarded_while_out_.insert(*out);
  }
}

bool ReleaseChannelState::contains(std::string_view id) const {
  std::lock_guard guard(mutex_);
  return offers_.find(id) != offers_.end();
}

std::optional<PendingRelease> ReleaseChannelState::peek(std::string_view id) const {
  std::lock_guard guard(mutex_);
  auto it = offers_.find(id);
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvi::releases
