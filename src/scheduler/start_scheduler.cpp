#include "scheduler/start_scheduler.h"

#include <chrono>

namespace zorvi::scheduler {

SchedulerHandles start_scheduler(platform::App& app, std::shared_ptr<TaskStore> store,
                                 const std::filesystem::path& active_user_path) {
  (void)active_user_path;  // read by the engine loop, which is not part of this build yet
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(180);
  auto runner = std::make_shared<TaskRunner>(app.weak_from_this(), std::move(store), base::HttpClient(std::move(options)));
  return {std::make_shared<SchedulerWake>(), std::move(runner)};
}

}  // namespace zorvi::scheduler
