#pragma once
// Release offers made by a channel check and not installed or discarded yet, by offer id. A
// download or install takes its offer out for its whole run, so no two operations share one.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "releases/catalog.h"
#include "releases/release_settings.h"
#include "releases/updater.h"

namespace zorvi::releases {

struct PendingRelease {
  UpdateHandle update;
  std::string release_id;
  std::optional<std::string> expected_uid;
  std::optional<std::string> downloaded;  // the verified package bytes
  Channel channel = Channel::Stable;
  bool dev = false;
};

class ReleaseChannelState {
 public:
  explicit ReleaseChannelState(ReleaseSettings settings = {}) : settings_(std::move(settings)) {}

  // The updater settings every release command of this process uses.
  ReleaseSettings& settings() { return settings_; }
  const ReleaseSettings& settings() const { return settings_; }

  void insert(std::string id, PendingRelease offer);
  // The offer under `id`, now out of the map until it is put back or dropped.
  std::optional<PendingRelease> take(std::string_view id);
  // False when the offer was discarded while it was out: it is dropped instead.
  bool put_back(std::string id, PendingRelease offer);
  // An offer taken out that will not come back.
  void drop(std::string_view id);
  // Forgets the offer under `id`; one that is out is forgotten when its operation ends.
  void discard(std::string_view id);

  bool contains(std::string_view id) const;
  std::optional<PendingRelease> peek(std::string_view id) const;

  // The map itself, for inspection under lock().
  std::mutex& lock() { return mutex_; }
  std::map<std::string, PendingRelease, std::less<>>& offers() { return offers_; }

 private:
  ReleaseSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingRelease, std::less<>> offers_;
  std::set<std::string, std::less<>> out_;
  std::set<std::string, std::less<>> discarded_while_out_;
};

}  // namespace zorvi::releases
