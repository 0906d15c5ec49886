#pragma once
// The scheduler's settings record and the store that keeps it for the process.
#include <filesystem>
#include <mutex>

#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::scheduler {

struct TasksSettings {
  bool launch_at_login = false;

  // {"launchAtLogin": bool}, the key required; also [bool].
  static platform::ReadResult<TasksSettings> read_json(const platform::Json& value);
  platform::Json to_json() const;
  bool operator==(const TasksSettings&) const = default;
};

class TasksSettingsStore {
 public:
  TasksSettingsStore(std::filesystem::path path, TasksSettings settings)
      : path_(std::move(path)), settings_(settings) {}

  const std::filesystem::path& path() const { return path_; }
  TasksSettings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(TasksSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  TasksSettings settings_;
};

// Reads scheduled-tasks-settings.json: a missing, unreadable or invalid file gives
// launchAtLogin false. The file is never changed here.
std::shared_ptr<TasksSettingsStore> load_tasks_settings(const std::filesystem::path& path);

}  // namespace zorvi::scheduler
