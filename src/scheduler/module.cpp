#include "scheduler/module.h"

#include <memory>

#include "platform/app_dirs.h"
#include "scheduler/active_user_path.h"
#include "scheduler/start_scheduler.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"

namespace zorvi::scheduler {

std::expected<void, std::string> install_states(platform::App& app) {
  auto data_dir = platform::app_data_dir(app);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto tasks_path = *data_dir / "scheduled-tasks.json";
  auto settings_path = *data_dir / "scheduled-tasks-settings.json";
  auto user_path = *data_dir / "scheduled-tasks-user.txt";
  std::shared_ptr<TaskStore> store = load_task_store(tasks_path);
  auto settings = load_tasks_settings(settings_path);
  (void)app.state().manage(store);

  // At every start, so the system's login entry follows the stored setting.
  if (auto* autostart = app.services().autostart) {
    if (settings->get().launch_at_login) {
      (void)autostart->enable();
    } else {
      (void)autostart->disable();
    }
  }
  (void)app.state().manage(settings);
  (void)app.state().manage(std::make_shared<ActiveUserPath>(ActiveUserPath{user_path}));

  auto handles = start_scheduler(app, store, user_path);
  if (!handles) return std::unexpected(std::move(handles.error()));
  (void)app.state().manage(handles->wake);
  (void)app.state().manage(handles->runner);
  return {};
}

}  // namespace zorvi::scheduler
