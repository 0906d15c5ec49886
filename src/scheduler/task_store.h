#pragma once
// The stored tasks: the task file's path, the list behind a reader-writer lock, and the mutex that
// serialises saves.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "scheduler/task_records.h"

namespace zorvi::scheduler {

class TaskStore {
 public:
  TaskStore(std::filesystem::path path, std::vector<ScheduledTask> tasks)
      : path_(std::move(path)), tasks_(std::move(tasks)) {}

  const std::filesystem::path& path() const { return path_; }

  // A copy of every task, in store order, taken under the read lock.
  std::vector<ScheduledTask> snapshot() const {
    std::shared_lock lock(tasks_lock_);
    return tasks_;
  }

  std::shared_mutex& tasks_lock() { return tasks_lock_; }
  std::vector<ScheduledTask>& tasks() { return tasks_; }  // under tasks_lock()
  std::mutex& save_lock() { return save_lock_; }

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex tasks_lock_;
  std::vector<ScheduledTask> tasks_;
  std::mutex save_lock_;
};

// Reads scheduled-tasks.json. A missing or unreadable file gives an empty list; a file that is
// not a task list is moved aside to "scheduled-tasks.json.corrupt" (a failed move is ignored)
// and the list starts empty.
std::shared_ptr<TaskStore> load_task_store(const std::filesystem::path& path);

}  // namespace zorvi::scheduler
