#pragma once
// The engine: one coroutine that, turn by turn, dates tasks, claims the active user's due
// occurrences, records those that came too late and starts runs of the others, then waits for
// the next due time (1 s to 60 s) or a wake-up.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/co.h"
#include "scheduler/instant.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_runner.h"
#include "scheduler/task_store.h"

namespace zorvi::scheduler {

inline constexpr std::string_view kMissedWhileClosed = "Missed while the app was closed";
inline constexpr std::string_view kMissedWhileSignedOut = "Missed while signed out or offline";
inline constexpr std::string_view kDatesNotSaved = "Could not persist scheduled task dates: {}";
inline constexpr std::string_view kOccurrenceNotSaved = "Could not persist scheduled task occurrence: {}";
inline constexpr std::string_view kRedatedTask =
    "Scheduled task {} was due at {}, beyond its next run from now; it is due at {} instead";
inline constexpr std::string_view kSchedulerTarget = "zorvi_desktop_app_lib::scheduler";

// How late a claimed occurrence may be and still run.
std::chrono::seconds grace_window(const Schedule& schedule);

class SchedulerEngine {
 public:
  SchedulerEngine(std::shared_ptr<TaskRunner> runner, std::filesystem::path active_user_path,
                  std::shared_ptr<SchedulerWake> wake);

  struct Turn {
    bool changed = false;               // "tasks:changed" was sent
    std::chrono::nanoseconds delay{0};  // the wait before the next turn
  };
  // One turn at the runner's clock's now.
  base::Awaitable<Turn> turn();
  // Turns forever: the wait ends at the delay or at a wake-up, whichever is first.
  base::Awaitable<void> run();

  // Where the engine's diagnostic lines go: the log, unless a test listens.
  void set_diagnostic_sink(std::function<void(std::string_view line)> sink) { diagnostic_ = std::move(sink); }

 private:
  void report_save_failure(std::string_view format, const std::string& error);

  std::shared_ptr<TaskRunner> runner_;
  std::filesystem::path active_user_path_;
  std::shared_ptr<SchedulerWake> wake_;
  Instant started_;                             // occurrences due before this came while the app was closed
  std::optional<Instant> last_tokenless_turn_;  // a turn that could not claim
  std::chrono::nanoseconds backoff_{0};         // grows while no token can be had or saves fail
  bool save_failure_reported_ = false;
  std::function<void(std::string_view line)> diagnostic_;
};

// Counts the run exclusively and starts it without waiting; a run of the task in progress drops
// the occurrence.
void dispatch_scheduled_run(const std::shared_ptr<TaskRunner>& runner, ScheduledTask task);

// Starts one run beside any other (counted shared) and gives its outcome, or the interrupted one
// when the run ends without giving any.
base::Awaitable<RunOutcome> run_task_now(std::shared_ptr<TaskRunner> runner, ScheduledTask task);

}  // namespace zorvi::scheduler
