#pragma once
// Sends task prompts to the server, at most three runs at once, and records how each ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/co.h"
#include "base/http.h"
#include "base/semaphore.h"
#include "base/time.h"
#include "context/service_hosts.h"
#include "platform/app.h"
#include "scheduler/run_result.h"
#include "scheduler/task_store.h"

namespace zorvi::scheduler {

// The signed-in user's bearer token with the uid it belongs to; a failure's text is not shown.
struct SessionToken {
  std::string id_token;
  std::string uid;
};
using TokenSource = std::function<base::Awaitable<std::expected<SessionToken, std::string>>()>;
// A token in place of one the server refused, refreshed whatever the cache holds.
using TokenRefresh = std::function<base::Awaitable<std::expected<SessionToken, std::string>>(std::string refused)>;

// Runs in progress, counted per task id; a task without a run has no entry.
class RunningTasks {
 public:
  // Exclusive: refused while any run of the task is counted. Shared: always counted.
  bool try_mark_running(const std::string& id, bool exclusive);
  void release(const std::string& id);
  std::uint64_t count(const std::string& id) const;
  // Blocks until exactly `count` runs of the task are counted, so a test sees runs that end on
  // the runtime's threads let go; false when `real_timeout` passes first.
  bool wait_for_count(const std::string& id, std::uint64_t count,
                      std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  std::uint64_t count_locked(const std::string& id) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a run was counted or let go
  std::map<std::string, std::uint64_t> counts_;
};

// One counted run; releases its count when it goes.
class RunningGuard {
 public:
  RunningGuard(std::shared_ptr<RunningTasks> running, std::string id) : running_(std::move(running)), id_(std::move(id)) {}
  RunningGuard(RunningGuard&& other) noexcept = default;
  RunningGuard& operator=(RunningGuard&&) = delete;
  RunningGuard(const RunningGuard&) = delete;
  ~RunningGuard() {
    if (running_) running_->release(id_);
  }

 private:
  std::shared_ptr<RunningTasks> running_;
  std::string id_;
};

struct TaskRunnerOptions {
  context::ServiceAddress api_base;  // the maker's API, production and development
  TokenSource token;
  TokenRefresh refresh;
  base::Clock* clock = &base::SystemClock::instance();  // retry waits and finish times
  std::function<std::optional<std::string>()> system_zone = [] { return system_time_zone_name(); };
};

class TaskRunner {
 public:
  static constexpr std::size_t kMaxConcurrentRuns = 3;

  // The application is held weakly: the registry that owns the runner belongs to it.
  TaskRunner(std::weak_ptr<platform::App> app, std::shared_ptr<TaskStore> store, base::HttpClient http,
             TaskRunnerOptions options)
      : app_(std::move(app)),
        store_(std::move(store)),
        http_(std::move(http)),
        options_(std::move(options)),
        permits_(std::make_shared<base::AsyncSemaphore>(kMaxConcurrentRuns)),
        running_(std::make_shared<RunningTasks>()) {}

  const base::HttpClient& http() const { return http_; }
  const std::shared_ptr<TaskStore>& store() const { return store_; }
  platform::AppHandle app() const { return app_.lock(); }
  const TaskRunnerOptions& options() const { return options_; }
  base::Clock& clock() const { return *options_.clock; }
  base::AsyncSemaphore& permits() const { return *permits_; }
  const std::shared_ptr<RunningTasks>& running() const { return running_; }
  base::Awaitable<std::expected<SessionToken, std::string>> token() const;
  base::Awaitable<std::expected<SessionToken, std::string>> refreshed_token(std::string refused) const;

 private:
  std::weak_ptr<platform::App> app_;
  std::shared_ptr<TaskStore> store_;
  base::HttpClient http_;
  TaskRunnerOptions options_;
  std::shared_ptr<base::AsyncSemaphore> permits_;
  std::shared_ptr<RunningTasks> running_;
};

// One run: waits for a permit, then fetches the token (again before each attempt, so a queued run
// never sends a stale one), makes up to three attempts, the first refused token replaced by a
// refreshed one at once and transient failures retried 30 s and 60 s on, records the ending in
// the task as stored now and emits "tasks:completed" and "tasks:changed". Never fails.
base::Awaitable<RunOutcome> run_scheduled_task(std::shared_ptr<TaskRunner> runner, ScheduledTask task);

}  // namespace zorvi::scheduler
