#pragma once
// Every scheduled task of every account, in memory and in scheduled-tasks.json, kept in step.
//
// Locks: the save lock is held by every change from its first read of the list to its last
// write, file and memory; the list's reader-writer lock is taken inside it, never the other way
// round. The list changes only under both, so a save, holding the save lock, reads it without
// the other beside readers and writes the file straight from its records' kept texts; reads
// never wait for the disk.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

#include "scheduler/instant.h"
#include "scheduler/task_records.h"

namespace zorvi::scheduler {

// What a command answers when its change could not be written to the task file.
inline constexpr std::string_view kCouldNotSaveTask = "Could not save this task. Please try again.";

struct ClaimedOccurrence {
  ScheduledTask task;  // as the claim left it: nextRunAt moved on
  Instant claimed;     // the nextRunAt that was due
};

class TaskStore {
 public:
  // `loaded` false: the file exists but could not be read, so no save may replace it until a
  // later read of it succeeds.
  TaskStore(std::filesystem::path path, std::vector<ScheduledTask> tasks, bool loaded = true);

  const std::filesystem::path& path() const { return path_; }
  bool loaded() const;

  // Every fsync of a save, of the file and of its folder, goes through `sync` (fsync when null),
  // so benchmarks can take the disk out of a save and tests can fail it. Set before first use.
  void set_sync(int (*sync)(int fd)) { sync_ = sync; }

  std::vector<ScheduledTask> list_tasks() const;
  std::optional<ScheduledTask> find_task(std::string_view id) const;

  // Replaces the first task with the same id, or appends. A failed save is returned; the change
  // stays in memory and the next successful save writes it.
  std::expected<void, std::string> upsert_task(const ScheduledTask& task);
  // The same, with `adjust` given the stored task of that id (or null) and the task about to
  // replace it, in the same hold of the save lock; gives the task as stored.
  std::expected<ScheduledTask, std::string> upsert_task(
      ScheduledTask task, const std::function<void(const ScheduledTask* stored, ScheduledTask& task)>& adjust);

  // Reads, changes and saves one task in one hold of the save lock, so a concurrent delete is
  // never undone and a concurrent edit never lost. nullopt (nothing saved) when the id is gone.
  // A failed save is returned as by upsert_task.
  std::expected<std::optional<ScheduledTask>, std::string> update_task(
      std::string_view id, const std::function<void(ScheduledTask&)>& change);

  // Removes every task with this id and saves; a failed save as by upsert_task.
  std::expected<void, std::string> remove_task(std::string_view id);

  // Dates enabled, undated tasks of every account: a recurring one by its next run after `now`,
  // a one-off without a last run by its runAt even when past. Gives how many were dated; a failed
  // save leaves memory as it was.
  std::expected<std::size_t, std::string> fill_missing_next_runs(Instant now);

  struct Redated {
    std::string id;
    std::string was;  // the nextRunAt it had
    std::string now;  // the one it has
  };
  // Re-dates enabled recurring tasks whose nextRunAt lies beyond their next run after `now`, as
  // after a clock that was running ahead: they would not run again until it came round. One-off
  // tasks keep their time. Gives what changed, in list order; a failed save leaves memory as it was.
  std::expected<std::vector<Redated>, std::string> redate_runs_beyond_next(Instant now);

  // Claims the task's due occurrence (nextRunAt at or before `now`) once: its nextRunAt moves to
  // the next run after it. nullopt when the task is gone, undated or not due; a failed save
  // leaves memory as it was.
  std::expected<std::optional<ClaimedOccurrence>, std::string> claim_due_occurrence(std::string_view id, Instant now);

  // The earliest parsable nextRunAt among the enabled tasks of `active_user`, under the read lock.
  std::optional<Instant> earliest_next_run(std::string_view active_user) const;

 private:
  // A task as stored, with its entry in the file (write_task_file_entry) kept from save to save,
  // so a save formats only the records changed since the one before. The task changes only
  // through set(), which drops the entry; only a save, under the save lock, reads or fills it.
  class Record {
   public:
    explicit Record(ScheduledTask task) : task_(std::move(task)) {}
    const ScheduledTask& task() const { return task_; }
    void set(ScheduledTask task) {
      task_ = std::move(task);
      text_ = std::string();
    }
    // Written first if the task changed since the last save, through `scratch`.
    std::string_view text(std::string& scratch);

   private:
    ScheduledTask task_;
    std::string text_;  // empty until written: an entry never is
  };

  // A record of the list, by position, written as `task` by a save that changes memory only once
  // the file has it. Given in list order.
  struct Replacement {
    std::size_t index;
    ScheduledTask task;
  };

  Record* find_locked(std::string_view id);
  // Under the save lock: when the file could not be read at start-up, reads it again and puts
  // its tasks before those added since. Fails while the file still cannot be read.
  std::expected<void, std::string> ensure_loaded_locked();
  // Writes the list as it is in memory, with the records of `replacements` written as theirs.
  std::expected<void, std::string> save_locked(const std::vector<Replacement>& replacements = {});

  std::filesystem::path path_;
  mutable std::shared_mutex tasks_lock_;
  std::vector<Record> tasks_;
  std::mutex save_lock_;
  bool loaded_;  // changed under the save lock and the write lock
  int (*sync_)(int fd) = nullptr;
  // Under the save lock, kept for the next save: where an entry is written before it is kept,
  // and the pieces of the file, written in one go.
  std::string entry_scratch_;
  std::vector<iovec> pieces_;
};

// Writes the list through scheduled-tasks.json.tmp: created, written, synced, renamed over the
// file. On failure the temporary file is removed and the file keeps its old content.
// `sync` as TaskStore::set_sync.
std::expected<void, std::string> save_tasks(const std::filesystem::path& path, const std::vector<ScheduledTask>& tasks,
                                            int (*sync)(int fd) = nullptr);

// Never fails. A missing file gives an empty list. A file that cannot be read leaves the store
// not loaded (see TaskStore). Content that is not a task list (bad JSON or UTF-8, a bad record) is
// moved to scheduled-tasks.json.corrupt, or .corrupt.1, .corrupt.2 ... when older copies exist,
// and the list starts empty; if it cannot be moved the store stays not loaded.
std::shared_ptr<TaskStore> load_task_store(const std::filesystem::path& path);

// The ids, in list order, of the enabled tasks of `active_user` whose nextRunAt is at or before `now`.
std::vector<std::string> collect_due_task_ids(const std::vector<ScheduledTask>& tasks, std::string_view active_user,
                                              Instant now);

// How long the engine may sleep: until the active user's earliest run, at least 1 s; 60 s when
// there is no active user or no dated task.
std::chrono::nanoseconds next_wake_delay(const TaskStore& store, const std::filesystem::path& active_user_path,
                                         Instant now);

}  // namespace zorvi::scheduler
