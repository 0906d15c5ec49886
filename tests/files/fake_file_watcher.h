#pragma once
// A file watcher the test drives: messages scripted before a watch starts are delivered as it
// starts; later ones are sent from the test thread, as a watcher's own thread would.
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_watcher.h"

namespace zorvi::files::testing {

class FakeWatchService : public platform::FileWatchService {
 public:
  struct Hub {
    std::mutex mutex;
    platform::WatcherHandler handler;
    std::vector<std::string> watched;
  };

  std::expected<std::unique_ptr<platform::FileWatcher>, int> create(platform::WatcherHandler handler) override {
    if (fail_create) return std::unexpected(EMFILE);
    auto hub = std::make_shared<Hub>();
    hub->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    hubs_.push_back(hub);
    return std::unique_ptr<platform::FileWatcher>(new Watcher(this, hub));
  }

  // Sent to the newest watcher; false when it is gone.
  bool send(platform::WatcherMessage message) {
    auto hub = newest();
    std::lock_guard lock(hub->mutex);
    if (!hub->handler) return false;
    hub->handler(std::move(message));
    return true;
  }
  // The native watch ends by itself: its handler (and the queue's sender) is released.
  void end_newest() {
    auto hub = newest();
    std::lock_guard lock(hub->mutex);
    hub->handler = nullptr;
  }
  bool newest_alive() {
    auto hub = newest();
    std::lock_guard lock(hub->mutex);
    return static_cast<bool>(hub->handler);
  }

  bool fail_create = false;
  bool fail_watch = false;
  std::vector<platform::WatcherMessage> on_start;  // delivered by the next watch() call
  std::function<void(const std::string&)> on_watch;  // runs in every watch() call, before it answers

 private:
  std::shared_ptr<Hub> newest() {
    std::lock_guard lock(mutex_);
    return hubs_.back();
  }

  class Watcher : public platform::FileWatcher {
   public:
    Watcher(FakeWatchService* service, std::shared_ptr<Hub> hub) : service_(service), hub_(std::move(hub)) {}
    ~Watcher() override {
      std::lock_guard lock(hub_->mutex);
      hub_->handler = nullptr;
    }
    std::expected<void, int> watch(const std::string& directory, bool) override {
      if (service_->fail_watch) return std::unexpected(ENOSPC);
      if (service_->on_watch) service_->on_watch(directory);
      std::lock_guard lock(hub_->mutex);
      hub_->watched.push_back(directory);
      for (auto& message : service_->on_start) hub_->handler(std::move(message));
      service_->on_start.clear();
      return {};
    }

   private:
    FakeWatchService* service_;
    std::shared_ptr<Hub> hub_;
  };

  std::mutex mutex_;
  std::vector<std::shared_ptr<Hub>> hubs_;
};

inline platform::WatcherMessage change(platform::ChangeCategory category, std::vector<std::string> paths,
                                       bool rescan = false) {
  return platform::ChangeNotification{category, std::move(paths), rescan};
}

}  // namespace zorvi::files::testing
