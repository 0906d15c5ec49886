#include "scheduler/scheduler_engine.h"

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/strcat.h"
#include "diagnostics/error_tracking.h"
#include "platform/events.h"
#include "scheduler/active_user_path.h"

namespace zorvi::scheduler {

namespace {

constexpr std::chrono::nanoseconds kMinDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);
constexpr std::string_view kMissedWhileAsleep = "Missed while the computer was asleep";

LastRun missed_run(std::string at, std::string_view why) {
  LastRun run;
  run.at = std::move(at);
  run.status = "skipped";
  run.error = std::string(why);
  return run;
}

base::Awaitable<void> scheduled_run_task(std::shared_ptr<TaskRunner> runner, ScheduledTask task, [[maybe_unused]] RunningGuard guard) {
  auto run = run_scheduled_task(runner, std::move(task));
  (void)co_await std::move(run);
}

base::Awaitable<void> run_now_task(std::shared_ptr<TaskRunner> runner, ScheduledTask task, [[maybe_unused]] RunningGuard guard,
                                   base::OneShotSender<RunOutcome> sender) {
  auto run = run_scheduled_task(runner, std::move(task));
  RunOutcome outcome = co_await std::move(run);
  (void)sender.send(std::move(outcome));  // the command may be gone
}

}  // namespace

std::chrono::seconds grace_window(const Schedule& schedule) {
  const auto* rule = schedule.as_rule();
  if (rule == nullptr) return std::chrono::seconds(86'400);
  if (rule->freq != RecurrenceFreq::Interval) return std::chrono::seconds(7'200);
  if (!rule->every_minutes) return std::chrono::seconds(3'600);
  return std::chrono::seconds(std::min<std::int64_t>(*rule->every_minutes, 60) * 60);
}

SchedulerEngine::SchedulerEngine(std::shared_ptr<TaskRunner> runner, std::filesystem::path active_user_path,
                                 std::shared_ptr<SchedulerWake> wake)
    : runner_(std::move(runner)),
      active_user_path_(std::move(active_user_path)),
      wake_(std::move(wake)),
      started_(Instant::from_system(runner_->clock().now())) {}

void SchedulerEngine::report_save_failure(std::string_view format, const std::string& error) {
  // Once until saving works again, not every turn.
  if (save_failure_reported_) return;
  save_failure_reported_ = true;
  std::string message(format);
  message.replace(message.find("{}"), 2, error);
  (void)diag::capture_message(message, diag::EventLevel::Error);
}

base::Awaitable<SchedulerEngine::Turn> SchedulerEngine::turn() {
  const Instant now = Instant::from_system(runner_->clock().now());
  const auto active = read_active_user(active_user_path_);
  auto& store = *runner_->store();

  bool save_failed = false;
  bool held_back = false;  // due tasks left due: no token, or not the signed-in account's
  bool changed = false;
  auto filled = store.fill_missing_next_runs(now);
  auto redated = filled ? store.redate_runs_beyond_next(now)
                        : std::expected<std::vector<TaskStore::Redated>, std::string>(std::vector<TaskStore::Redated>{});
  if (!filled || !redated) {
    report_save_failure(kDatesNotSaved, filled ? redated.error() : filled.error());
    save_failed = true;
  } else {
    changed = *filled > 0 || !redated->empty();
    for (const auto& task : *redated) {
      std::string line = base::fmt(kRedatedTask, task.id, task.was, task.now);
      if (diagnostic_) {
        diagnostic_(line);
      } else {
        ZLOG_WARN(kSchedulerTarget, line);
      }
    }
    const auto tasks = store.list_tasks();
    const auto due = active ? collect_due_task_ids(tasks, *active, now) : std::vector<std::string>{};
    // Asked for only when something is due: a signed-out session's token request forgets the
    // last user's files and reads the credential store, which an idle engine must not do each turn.
    std::expected<SessionToken, std::string> token = std::unexpected(std::string());
    if (!due.empty()) {
      auto fetch = runner_->token();
      token = co_await std::move(fetch);
    }
    if (!token && !due.empty()) {
      held_back = true;
      last_tokenless_turn_ = now;
    }
    for (const auto& id : token ? due : std::vector<std::string>{}) {
      auto listed = std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) { return t.id == id; });
      if (listed == tasks.end() || listed->user_id != token->uid) {
        held_back = true;
        continue;
      }
      auto claim = store.claim_due_occurrence(id, now);
      if (!claim) {
        report_save_failure(kOccurrenceNotSaved, claim.error());
        save_failed = true;
        break;
      }
      if (!*claim) continue;
      auto& [task, claimed] = **claim;
      changed = true;
      if (difference(claimed, now) > grace_window(task.schedule)) {
        std::string_view why = kMissedWhileAsleep;
        if (claimed < started_) {
          why = kMissedWhileClosed;
        } else if (last_tokenless_turn_ && *last_tokenless_turn_ >= claimed) {
          why = kMissedWhileSignedOut;
        }
        // Only the record of the miss: an edit made since the claim stays.
        const std::string at = format_timestamp(now);
        (void)store.update_task(id, [&](ScheduledTask& current) {
          current.last_run = missed_run(at, why);
          current.updated_at = at;
        });
      } else {
        dispatch_scheduled_run(runner_, std::move(task));
      }
    }
    if (changed) {
      if (auto app = runner_->app()) (void)platform::emit_event(*app, "tasks:changed", nullptr);
    }
  }
  if (!save_failed) save_failure_reported_ = false;

  auto delay = std::clamp(next_wake_delay(store, active_user_path_, now), kMinDelay, kMaxDelay);
  if (save_failed || held_back) {
    backoff_ = std::clamp(backoff_ * 2, kMinDelay, kMaxDelay);
    delay = std::max(delay, backoff_);
  } else {
    backoff_ = std::chrono::nanoseconds(0);
  }
  co_return Turn{changed, delay};
}

base::Awaitable<void> SchedulerEngine::run() {
  namespace asio = boost::asio;
  for (;;) {
    Turn next;
    try {
      auto op = turn();
      next = co_await std::move(op);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;
      next.delay = kMaxDelay;
    } catch (const std::exception&) {
      next.delay = kMaxDelay;  // a turn that threw is tried again later, never ends the engine
    }
    auto executor = co_await asio::this_coro::executor;
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, wake_->signal().async_wait(), asio::deferred),
                    asio::co_spawn(executor, base::sleep_for(next.delay, runner_->clock()), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)co_await std::move(race);
  }
}

void dispatch_scheduled_run(const std::shared_ptr<TaskRunner>& runner, ScheduledTask task) {
  if (!runner->running()->try_mark_running(task.id, true)) return;
  RunningGuard guard(runner->running(), task.id);
  (void)base::spawn_detached(scheduled_run_task(runner, std::move(task), std::move(guard)));
}

base::Awaitable<RunOutcome> run_task_now(std::shared_ptr<TaskRunner> runner, ScheduledTask task) {
  (void)runner->running()->try_mark_running(task.id, false);
  RunningGuard guard(runner->running(), task.id);
  auto [sender, receiver] = base::make_oneshot<RunOutcome>();
  (void)base::spawn_detached(run_now_task(runner, std::move(task), std::move(guard), std::move(sender)));
  auto receive = receiver.async_receive();
  auto received = co_await std::move(receive);
  if (received) co_return std::move(*received);
  co_return RunOutcome{.status = "error", .summary = std::nullopt, .error = std::string(kRunInterrupted)};
}

}  // namespace zorvi::scheduler
