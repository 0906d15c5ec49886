#pragma once
// Release offers made by a channel check and not installed or discarded yet, by offer id.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvi::releases {

// One offered release; its details are filled in by the channel check.
struct PendingRelease {};

class ReleaseChannelState {
 public:
  std::mutex& lock() { return mutex_; }
  std::map<std::string, PendingRelease, std::less<>>& offers() { return offers_; }  // under lock()

 private:
  std::mutex mutex_;
  std::map<std::string, PendingRelease, std::less<>> offers_;
};

// Forgets the offer under `id`; an unknown id changes nothing.
void discard_pending_release(ReleaseChannelState& state, std::string_view id);

}  // namespace zorvi::releases
