// The task commands. Each reads its arguments and states in its fixed order, so that argument
// and state failures are already those of the finished commands.
#include "platform/app.h"
#include "scheduler/active_user_path.h"
#include "scheduler/availability.h"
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

void tasks_list(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "tasks_list", "store"));
  request.reply.reject(sched::kNotAvailable);
}

void task_create(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, input, read_argument<sched::NewTaskInput>(request, "task_create", "input"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_create", "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "task_create", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

void task_update(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, task, read_argument<sched::ScheduledTask>(request, "task_update", "task"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_update", "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "task_update", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

void task_edit(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "task_edit", "id"));
  ZORVI_TRY_READ(request, title, read_argument<std::string>(request, "task_edit", "title"));
  ZORVI_TRY_READ(request, prompt, read_argument<std::string>(request, "task_edit", "prompt"));
  ZORVI_TRY_READ(request, schedule, read_argument<sched::Schedule>(request, "task_edit", "schedule"));
  ZORVI_TRY_READ(request, model, read_optional_argument(request, "task_edit", "model"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_edit", "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "task_edit", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

void task_delete(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "task_delete", "id"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_delete", "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "task_delete", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

void task_set_prompt(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "task_set_prompt", "id"));
  ZORVI_TRY_READ(request, prompt, read_argument<std::string>(request, "task_set_prompt", "prompt"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_set_prompt", "store"));
  request.reply.reject(sched::kNotAvailable);
}

void task_set_enabled(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, id, read_argument<std::string>(request, "task_set_enabled", "id"));
  ZORVI_TRY_READ(request, enabled, read_argument<bool>(request, "task_set_enabled", "enabled"));
  ZORVI_TRY_READ(request, store, borrow_state<sched::TaskStore>(app, "task_set_enabled", "store"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "task_set_enabled", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

void tasks_get_settings(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, settings, borrow_state<sched::TasksSettingsStore>(app, "tasks_get_settings", "settings"));
  request.reply.reject(sched::kNotAvailable);
}

void tasks_set_settings(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, new_settings, read_argument<sched::TasksSettings>(request, "tasks_set_settings", "newSettings"));
  ZORVI_TRY_READ(request, settings, borrow_state<sched::TasksSettingsStore>(app, "tasks_set_settings", "settings"));
  request.reply.reject(sched::kNotAvailable);
}

void tasks_set_active_user(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, user_id, read_optional_argument(request, "tasks_set_active_user", "userId"));
  ZORVI_TRY_READ(request, path, borrow_state<sched::ActiveUserPath>(app, "tasks_set_active_user", "path"));
  ZORVI_TRY_READ(request, wake, borrow_state<sched::SchedulerWake>(app, "tasks_set_active_user", "sched"));
  request.reply.reject(sched::kNotAvailable);
}

ZORVI_ASYNC_COMMAND(task_run_now) {
  request.reply.reject(sched::kNotAvailable);
  co_return;
}

}  // namespace zorvi::commands
