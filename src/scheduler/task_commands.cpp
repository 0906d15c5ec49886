// The task commands. Each reads its arguments and states in its fixed order, so that argument
// and state failures are already those of the finished commands.
#include "base/crypto.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "scheduler/active_user_path.h"
#include "scheduler/scheduler_engine.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_records.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"
#include "platform/arguments.h"
#include "scheduler/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::borrow_state;
using platform::read_argument;
using platform::read_optional_argument;
namespace sched = zorvi::scheduler;

namespace {

inline constexpr std::string_view kTaskNotFound = "Task not found.";
inline constexpr std::string_view kPromptEmpty = "Prompt can't be empty.";
inline constexpr std::string_view kWorkspaceFull = "You can have at most 50 scheduled tasks per workspace.";
inline constexpr std::string_view kOtherAccount = "This task belongs to another account — switch accounts to run it.";
inline constexpr std::string_view kSignInToRun = "Sign in to run this task.";
inline constexpr std::string_view kNotSavedBeforeRun = "Could not save this task before running it. Please try again.";
inline constexpr std::string_view kSettingsTarget = "zorvi_desktop_app_lib::scheduler::settings";
inline constexpr std::string_view kSettingsSaveFailed = "tasks settings: saving failed: {}";
inline constexpr std::string_view kLaunchAtLoginFailed = "tasks settings: turning launch at login {} failed: {}";
// kWorkspaceFull spells this number out in its text, so the two have to change together.
inline constexpr std::size_t kMaxTasksPerWorkspace = 50;
// Counted in Unicode scalars, not bytes, so a title in a non-Latin script gets as many characters
// as an English one.
inline constexpr std::size_t kTitleFromPromptScalars = 48;

// The clock a test registers, else the system's.
sched::Instant now_for(App& app) {
  if (auto clock = app.state().try_get<base::Clock>()) return sched::Instant::from_system(clock->now());
  return sched::Instant::from_system(base::SystemClock::instance().now());
}

// The nextRunAt text of a schedule being set: a once schedule's runAt in UTC, past or not; a
// rule's next run after now.
std::optional<std::string> initial_next_run(const sched::Schedule& schedule, sched::Instant now) {
  // Stays empty when the once text doesn't parse or the rule yields no further run; the task then
  // has no nextRunAt.
  std::optional<sched::Instant> at;
  if (const auto* once = schedule.as_once()) {
    at = sched::parse_timestamp(once->run_at);
  } else {
    at = sched::compute_next_run(schedule, now);
  }
  if (!at) return std::nullopt;
  return sched::format_timestamp(*at);
}

// The nextRunAt of an edited task. A one-off that has run keeps its date (none, once finished)
// unless its run time changed, so an edit never sends the prompt again.
std::optional<std::string> redated_next_run(const sched::ScheduledTask* stored, const sched::Schedule& schedule,
                                            bool has_run, sched::Instant now) {
  // `stored` is null when no record with that id was kept before; there is no date to carry over
  // then, and the task is dated like a new one.
  if (stored != nullptr && has_run) {
    const auto* before = stored->schedule.as_once();
    const auto* after = schedule.as_once();
    // Both must be one-offs; a change between a one-off and a rule leaves one pointer null and
    // gives a fresh date. The run times are compared as text, so the same moment written with
    // another offset counts as changed.
    if (before != nullptr && after != nullptr && before->run_at == after->run_at) return stored->next_run_at;
  }
  return initial_next_run(schedule, now);
}

}  // namespace

void tasks_list(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  request.reply.resolve(sched::tasks_to_json(store->list_tasks()));
}

void task_create(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, input, read_argument<sched::NewTaskInput>(request, "input"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  // The schedule is checked before the tasks are counted, so a bad schedule in a full workspace is
  // reported as a bad schedule.
  if (auto invalid = sched::validate_schedule(input.schedule)) return request.reply.reject(*invalid);
  std::size_t in_workspace = 0;
  // Disabled tasks and those of other users count too, as only the workspace id is compared. With
  // 49 found the new task becomes the 50th; with 50 it is refused.
  for (const auto& task : store->list_tasks())
    if (task.org_id == input.org_id) ++in_workspace;
  if (in_workspace >= kMaxTasksPerWorkspace) return request.reply.reject(kWorkspaceFull);

  const sched::Instant now = now_for(app);
  sched::ScheduledTask task;
  task.id = base::uuid_v4();
  task.title = std::move(input.title);
  task.prompt = std::move(input.prompt);
  task.agent_id = std::move(input.agent_id);
  task.model = std::move(input.model);
  task.org_id = std::move(input.org_id);
  task.user_id = std::move(input.user_id);
  // Has to come before the next line, which moves the schedule out of `input` and would leave
  // nothing sound to date from.
  task.next_run_at = initial_next_run(input.schedule, now);
  task.schedule = std::move(input.schedule);
  task.enabled = true;
  task.suggestion_id = std::move(input.suggestion_id);
  task.source = std::move(input.source);
  task.dev_mode = input.dev_mode;
  task.created_at = sched::format_timestamp(now);
  // Copied rather than taken from the clock again, so a task that was never changed shows two
  // equal times.
  task.updated_at = task.created_at;
  // The store gets a copy, since the reply below is built from `task` itself.
  auto saved = store->upsert_task(task);
  // Sent before the result is looked at, so the scheduler is woken after a failed save as well.
  wake->notify();
  if (!saved) return request.reply.reject(sched::kCouldNotSaveTask);
  request.reply.resolve(task.to_json());
}

void task_update(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, task, read_argument<sched::ScheduledTask>(request, "task"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  if (auto invalid = sched::validate_schedule(task.schedule)) return request.reply.reject(*invalid);
  const sched::Instant now = now_for(app);
  // The caller sends a whole record, but its updatedAt is replaced here and its nextRunAt in the
  // callback below, so neither can be set from outside.
  task.updated_at = sched::format_timestamp(now);
  // The date is worked out inside the store's call because it depends on the record being
  // replaced, which only the store can hand over. Whether the task has run is judged by the
  // incoming record's lastRun, not by the stored one.
  auto stored = store->upsert_task(std::move(task), [&](const sched::ScheduledTask* old, sched::ScheduledTask& next) {
    next.next_run_at = redated_next_run(old, next.schedule, next.last_run.has_value(), now);
  });
  wake->notify();
  if (!stored) return request.reply.reject(sched::kCouldNotSaveTask);
  request.reply.resolve(stored->to_json());
}

void task_edit(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_TRY_READ(request, title, read_argument<std::string>(request, "title"));
  ZORVI_TRY_READ(request, prompt, read_argument<std::string>(request, "prompt"));
  ZORVI_TRY_READ(request, schedule, read_argument<sched::Schedule>(request, "schedule"));
  // Three cases, settled in the callback below: left out keeps the stored model, blank text clears
  // it, and other text is stored as it was sent, without trimming.
  ZORVI_TRY_READ(request, model, read_optional_argument(request, "model"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  if (auto invalid = sched::validate_schedule(schedule)) return request.reply.reject(*invalid);
  // Trimmed before the test, so a prompt of nothing but spaces or line breaks is refused as well.
  const std::string new_prompt(base::trim_unicode_whitespace(prompt));
  if (new_prompt.empty()) return request.reply.reject(kPromptEmpty);
  std::string new_title(base::trim_unicode_whitespace(title));
  // A blank title is made from the start of the trimmed prompt: a prompt of 60 scalars gives a
  // title of its first 48, a shorter one is used whole.
  if (new_title.empty()) new_title = std::string(base::utf8_truncate_scalars(new_prompt, kTitleFromPromptScalars));
  const sched::Instant now = now_for(app);
  // The result has two layers: the outer one is unset when saving failed, the inner one when no
  // task has this id. The checks below need both, and must test the outer layer before looking
  // into it.
  auto updated = store->update_task(id, [&](sched::ScheduledTask& task) {
    task.title = new_title;
    task.prompt = new_prompt;
    if (model) {
      if (base::trim_unicode_whitespace(*model).empty()) {
        task.model.reset();
      } else {
        task.model = *model;
      }
    }
    // Has to run before the schedule is overwritten on the next line, because the old and new run
    // times are compared through `task`; afterwards they would be equal. A finished one-off with
    // an unchanged run time thus keeps its empty date. A disabled task gets no date, whatever its
    // schedule.
    task.next_run_at = task.enabled ? redated_next_run(&task, schedule, task.last_run.has_value(), now) : std::nullopt;
    task.schedule = schedule;
    task.updated_at = sched::format_timestamp(now);
  });
  // An unknown id changed nothing, so it returns without waking the scheduler; a failed save goes
  // on to the wake and is reported after it.
  if (updated && !*updated) return request.reply.reject(kTaskNotFound);
  wake->notify();
  if (!updated) return request.reply.reject(sched::kCouldNotSaveTask);
  request.reply.resolve((*updated)->to_json());
}

void task_delete(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  auto removed = store->remove_task(id);
  // As in the other commands that wake the scheduler after a save, this comes before the result is
  // checked.
  wake->notify();
  if (!removed) return request.reply.reject(sched::kCouldNotSaveTask);
  request.reply.resolve(nullptr);
}

void task_set_prompt(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_TRY_READ(request, prompt, read_argument<std::string>(request, "prompt"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  // Looked up ahead of the prompt check, so an unknown id with a blank prompt is reported as not
  // found. In task_edit the blank prompt is reported first.
  if (!store->find_task(id)) return request.reply.reject(kTaskNotFound);
  std::string trimmed(base::trim_unicode_whitespace(prompt));
  if (trimmed.empty()) return request.reply.reject(kPromptEmpty);
  const std::string now = sched::format_timestamp(now_for(app));
  // Neither the schedule nor nextRunAt is touched, so this command has no need of the scheduler's
  // wake.
  auto updated = store->update_task(id, [&](sched::ScheduledTask& task) {
    task.prompt = trimmed;
    task.updated_at = now;
  });
  if (!updated) return request.reply.reject(sched::kCouldNotSaveTask);
  if (!*updated) return request.reply.reject(kTaskNotFound);  // deleted meanwhile by another thread
  request.reply.resolve((*updated)->to_json());
}

void task_set_enabled(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_TRY_READ(request, enabled, read_argument<bool>(request, "enabled"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  const sched::Instant now = now_for(app);
  auto updated = store->update_task(id, [&](sched::ScheduledTask& task) {
    task.enabled = enabled;
    // Reset when switching off as well as on, so the task starts its next active spell with no
    // failures counted.
    task.consecutive_failures = 0;
    // Uses initial_next_run and not redated_next_run, so the date is worked out afresh from the
    // schedule: a one-off gets its run time back even if it has run. Switching off removes the
    // date.
    task.next_run_at = enabled ? initial_next_run(task.schedule, now) : std::nullopt;
    task.updated_at = sched::format_timestamp(now);
  });
  if (updated && !*updated) return request.reply.resolve(nullptr);  // no such task: nothing to do
  wake->notify();
  if (!updated) return request.reply.reject(sched::kCouldNotSaveTask);
  request.reply.resolve(nullptr);
}

void tasks_get_settings(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, settings, borrow_state<sched::TasksSettingsStore>(app, request, "settings"));
  request.reply.resolve(settings->get().to_json());
}

void tasks_set_settings(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, new_settings, read_argument<sched::TasksSettings>(request, "newSettings"));
  ZORVI_TRY_READ(request, settings, borrow_state<sched::TasksSettingsStore>(app, request, "settings"));
  // Saved first: a value that could not be kept is not made current, nor acted on.
  if (auto saved = sched::save_tasks_settings(settings->path(), new_settings); !saved) {
    ZLOG_WARN(kSettingsTarget, base::fmt(kSettingsSaveFailed, saved.error()));
    return request.reply.reject(saved.error());
  }
  settings->set(new_settings);
  // Without an autostart service the setting is only stored and the command still succeeds.
  if (auto* autostart = app.services().autostart) {
    const bool on = new_settings.launch_at_login;
    // The saved value stays: the next start applies it again.
    if (auto applied = on ? autostart->enable() : autostart->disable(); !applied) {
      ZLOG_WARN(kSettingsTarget, base::fmt(kLaunchAtLoginFailed, on ? "on" : "off", applied.error()));
      // The caller sees a failure although the new settings are already saved and current; a later
      // tasks_get_settings returns them.
      return request.reply.reject(applied.error());
    }
  }
  request.reply.resolve(nullptr);
}

void tasks_set_active_user(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, user_id, read_optional_argument(request, "userId"));
  ZORVI_TRY_READ(request, path, borrow_state<sched::ActiveUserPath>(app, request, "path"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, request, "sched"));
  (void)sched::write_active_user(path->path, user_id.value_or(""));
  // Reached even if the active user could not be written, since that result is dropped on purpose;
  // the reply is then a success too.
  wake->notify();
  request.reply.resolve(nullptr);
}

ZORVI_ASYNC_COMMAND(task_run_now) {
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, expected_user, read_argument<std::string>(request, "expectedUser"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, request, "store"));
  ZORVI_CO_TRY_READ(request, runner, borrow_state<sched::TaskRunner>(app, request, "runner"));
  auto task = store->find_task(id);
  if (!task) co_return request.reply.reject(kTaskNotFound);
  // Compares with the account the caller names before a token is asked for, so a plain mismatch is
  // answered without the wait.
  if (task->user_id != expected_user) co_return request.reply.reject(kOtherAccount);
  auto fetch = runner->token();
  // The command is suspended here and the store may change meanwhile. `task` is a copy taken
  // before the wait, which is why the claim below goes by id and can replace it.
  auto token = co_await std::move(fetch);
  if (!token) co_return request.reply.reject(kSignInToRun);
  // The session's own account, not only the one the page shows, must own the task.
  if (token->uid != task->user_id) co_return request.reply.reject(kOtherAccount);
  // Made only after both account checks, so a refused request claims nothing. An unset result
  // means the claim could not be saved, and the prompt is then not sent.
  auto claim = store->claim_due_occurrence(id, now_for(app));
  if (!claim) co_return request.reply.reject(kNotSavedBeforeRun);
  // A claim that returned a task supplies the newer record to run. When it returned none, the copy
  // found before the wait is run instead.
  if (*claim) task = std::move((*claim)->task);
  auto run = sched::run_task_now(std::shared_ptr<sched::TaskRunner>(runner), std::move(*task));
  const sched::RunOutcome outcome = co_await std::move(run);
  // Whatever the outcome says, it is sent as a normal reply; rejections are kept for requests that
  // never reached the run.
  request.reply.resolve(outcome.to_json());
}

}  // namespace zorvi::commands
