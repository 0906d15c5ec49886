#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_runner.h"
#include "scheduler/task_store.h"

namespace zorvi::scheduler {

inline constexpr std::string_view kHttpClientNotBuilt = "failed to build HTTP client";

struct SchedulerHandles {
  std::shared_ptr<SchedulerWake> wake;
  std::shared_ptr<TaskRunner> runner;
};

// Builds the wake signal and the runner (HTTP client with a 180 s limit, the signed-in session's
// tokens) and starts the engine, which runs until the process ends.
std::expected<SchedulerHandles, std::string> start_scheduler(platform::App& app, std::shared_ptr<TaskStore> store,
                                                             const std::filesystem::path& active_user_path);

}  // namespace zorvi::scheduler
