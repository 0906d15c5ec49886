#pragma once
// Sends task prompts to the server: at most three runs at once.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/http.h"
#include "platform/app.h"
#include "scheduler/task_store.h"

namespace zorvi::scheduler {

class TaskRunner {
 public:
  static constexpr int kMaxConcurrentRuns = 3;

  // The application is held weakly: the registry that owns the runner belongs to it.
  TaskRunner(std::weak_ptr<platform::App> app, std::shared_ptr<TaskStore> store, base::HttpClient http)
      : app_(std::move(app)), store_(std::move(store)), http_(std::move(http)) {}

  const base::HttpClient& http() const { return http_; }
  const std::shared_ptr<TaskStore>& store() const { return store_; }
  platform::AppHandle app() const { return app_.lock(); }

  // Ids of the tasks running now.
  std::set<std::string> running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  std::weak_ptr<platform::App> app_;
  std::shared_ptr<TaskStore> store_;
  base::HttpClient http_;
  mutable std::mutex mutex_;
  std::set<std::string> running_;
};

}  // namespace zorvi::scheduler
