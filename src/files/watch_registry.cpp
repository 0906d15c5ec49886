/*
 * Keeps a map from watch identifier to cancellation token and ties each entry to a movable
 * registration object. A watch ends either from its own side, when the registration is released,
 * or from outside through cancel or cancel_all, which take the entry out first and cancel the
 * token afterwards. Both ways may meet on one watch: the token runs its callbacks once, and an
 * entry is erased only by the registration whose token it holds.
 */
#include "files/watch_registry.h"

#include <optional>

namespace zorvi::files {

WatchToken::WatchToken() : state_(std::make_shared<State>()) {}

void WatchToken::cancel() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock but run after it, so a callback may use this same token without
    // deadlock.
    callbacks.swap(state_->callbacks);
  }
  for (auto& callback : callbacks) callback();
}

bool WatchToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void WatchToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // Decided under the same lock as cancel: a callback is either stored before the swap there, or
    // finds the flag set and runs here.
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// A null registry_ makes the source's destructor do nothing. Its token has lost its state by then
// and must not be used.
WatchRegistration::WatchRegistration(WatchRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      watch_id_(std::move(other.watch_id_)),
      token_(std::move(other.token_)) {}

WatchRegistration& WatchRegistration::operator=(WatchRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    watch_id_ = std::move(other.watch_id_);
    token_ = std::move(other.token_);
  }
  return *this;
}

WatchRegistration::~WatchRegistration() { release(); }

void WatchRegistration::release() {
  // Clearing the pointer first makes a second release, or one from inside a cancel callback, a
  // no-op.
  auto* registry = std::exchange(registry_, nullptr);
  if (!registry) return;
  token_.cancel();
  registry->release(watch_id_, token_);
}

FileResult<WatchRegistration> WatchRegistry::register_watch(std::string_view watch_id, const WatchToken& token) {
  std::lock_guard lock(mutex_);
  if (watches_.find(watch_id) != watches_.end()) return file_error(code::kWatchExists, message::kWatchExists);
  watches_.emplace(std::string(watch_id), token);
  changed_.notify_all();
  // The temporary is moved into the result while mutex_ is held; its registry_ is null by then, so
  // destroying it does not lock again.
  return WatchRegistration(this, std::string(watch_id), token);
}

void WatchRegistry::release(const std::string& watch_id, const WatchToken& token) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(watch_id);
  // A newer watch may hold the identifier by now; its entry stays.
  if (it != watches_.end() && it->second.same_as(token)) {
    watches_.erase(it);
    changed_.notify_all();
  }
}

FileResult<FileJson> WatchRegistry::cancel(std::string_view watch_id) {
  std::optional<WatchToken> token;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(watch_id);
    if (it == watches_.end()) return file_error(code::kWatchNotFound, message::kWatchNotActive);
    token = std::move(it->second);
    watches_.erase(it);
    changed_.notify_all();
  }
  token->cancel();
  FileJson out = FileJson::object();
  out["cancelled"] = true;
  out["watchId"] = std::string(watch_id);
  return out;
}

void WatchRegistry::cancel_all() {
  std::map<std::string, WatchToken, std::less<>> swept;
  {
    std::lock_guard lock(mutex_);
    swept.swap(watches_);
    changed_.notify_all();
  }
  // Outside the lock, so that a watch's own clean-up may come back to the registry.
  for (auto& [id, token] : swept) token.cancel();
}

std::size_t WatchRegistry::size() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

bool WatchRegistry::wait_for_size(std::size_t count, std::chrono::milliseconds real_timeout) const {
  // The count must match at the moment the waiter holds the lock: a size going from 0 through 1 to
  // 2 in between can be missed when waiting for 1.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return watches_.size() == count; });
}

}  // namespace zorvi::files
