#pragma once
// The running folder watches by the identifier the front end gave them, so that one can be
// stopped from outside its own command, or all at once (a revoke, the main page reloading).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_command_error.h"

namespace zorvi::files {

// Shared cancellation: clones share one state; cancelling marks it and runs the waiters once.
class WatchToken {
 public:
  WatchToken();
  void cancel() const;
  bool cancelled() const;
  // Runs `callback` once when cancelled (at once when it already is), on the cancelling thread.
  void on_cancel(std::function<void()> callback) const;
  bool same_as(const WatchToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

class WatchRegistry;

// A watch's place in the registry; releasing it (or dropping it) cancels the watch's token and
// removes the entry when it still belongs to this watch.
class WatchRegistration {
 public:
  WatchRegistration() = default;
  WatchRegistration(WatchRegistration&&) noexcept;
  WatchRegistration& operator=(WatchRegistration&&) noexcept;
  ~WatchRegistration();
  void release();
  const std::string& watch_id() const { return watch_id_; }
  const WatchToken& token() const { return token_; }

 private:
  friend class WatchRegistry;
  WatchRegistration(WatchRegistry* registry, std::string id, WatchToken token)
      : registry_(registry), watch_id_(std::move(id)), token_(std::move(token)) {}
  WatchRegistry* registry_ = nullptr;
  std::string watch_id_;
  WatchToken token_;
};

class WatchRegistry {
 public:
  FileResult<WatchRegistration> register_watch(std::string_view watch_id, const WatchToken& token);
  // {cancelled: true, watchId} or WATCH_NOT_FOUND; the key is the text exactly as sent.
  FileResult<FileJson> cancel(std::string_view watch_id);
  void cancel_all();
  std::size_t size() const;
  // Blocks until exactly `count` watches are registered, so a test sees a watch reach its wait
  // (or its end); false when `real_timeout` passes first.
  bool wait_for_size(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  friend class WatchRegistration;
  void release(const std::string& watch_id, const WatchToken& token);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a watch came or went
  std::map<std::string, WatchToken, std::less<>> watches_;
};

}  // namespace zorvi::files
