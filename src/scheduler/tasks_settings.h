#pragma once
// The scheduler's settings (launch at login) and the store that keeps them for the process; the
// file is read once at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/json.h"
#include "platform/record_reader.h"
#include "scheduler/stored_json.h"

namespace zorvi::scheduler {

struct TasksSettings {
  bool launch_at_login = false;

  // {"launchAtLogin": bool} with the key required, other keys skipped and the key refused when
  // repeated; or [bool].
  static platform::ReadResult<TasksSettings> read_stored(StoredValue value);
  static platform::ReadResult<TasksSettings> read_json(const platform::OrderedJson& value);
  // The reply form, {"launchAtLogin":true}.
  platform::OrderedJson to_json() const;
  bool operator==(const TasksSettings&) const = default;
};

// The file form: "{\n  \"launchAtLogin\": true\n}", no line break at the end.
std::string write_tasks_settings_file(const TasksSettings& settings);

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

// Writes the file form through a temporary sibling and a rename, creating the folder first.
std::expected<void, std::string> save_tasks_settings(const std::filesystem::path& path, const TasksSettings& settings);

}  // namespace zorvi::scheduler
