#pragma once
#include <filesystem>
#include <memory>

#include "platform/app.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_runner.h"
#include "scheduler/task_store.h"

namespace zorvi::scheduler {

struct SchedulerHandles {
  std::shared_ptr<SchedulerWake> wake;
  std::shared_ptr<TaskRunner> runner;
};

// Builds the wake signal (no wake-up pending) and the runner (HTTP client with a 180 s limit).
SchedulerHandles start_scheduler(platform::App& app, std::shared_ptr<TaskStore> store,
                                 const std::filesystem::path& active_user_path);

}  // namespace zorvi::scheduler
