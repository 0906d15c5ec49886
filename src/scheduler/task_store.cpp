#include "scheduler/task_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "scheduler/active_user_path.h"
#include "scheduler/schedule.h"

namespace zorvi::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxQuarantineCopies = 1000;
// Far above any real task list, so a growing list never becomes unreadable; a file past it is
// left alone like any other file that cannot be read.
constexpr std::size_t kTaskFileLimit = std::size_t{64} << 20;

fs::path sibling(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// Moves `from` to `to` only if nothing is at `to`: false with EEXIST when something is.
bool rename_no_replace(const fs::path& from, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  // File systems without the flag: a hard link fails the same way when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// Never over an older copy: each corruption keeps its own.
bool move_to_quarantine(const fs::path& path) {
  fs::path base = sibling(path, ".json.corrupt");
  for (int n = 0; n < kMaxQuarantineCopies; ++n) {
    fs::path target = n == 0 ? base : fs::path(base.string() + "." + std::to_string(n));
    int err = 0;
    if (rename_no_replace(path, target, err)) return true;
    if (err != EEXIST) return false;
  }
  return false;
}

enum class ReadOutcome { Read, Missing, Unreadable, Quarantined, QuarantineFailed };

struct FileRead {
  ReadOutcome outcome;
  std::vector<ScheduledTask> tasks;
};

FileRead read_store_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path, kTaskFileLimit);
  if (!text) return {ReadOutcome::Unreadable, {}};
  if (!*text) return {ReadOutcome::Missing, {}};
  // The reader refuses bytes that are not UTF-8 like any other invalid content.
  if (auto tasks = read_task_list(**text)) return {ReadOutcome::Read, std::move(*tasks)};
  return {move_to_quarantine(path) ? ReadOutcome::Quarantined : ReadOutcome::QuarantineFailed, {}};
}

bool has_date_candidate(const ScheduledTask& task) {
  return task.enabled && !task.next_run_at && (task.schedule.as_rule() != nullptr || !task.last_run);
}

}  // namespace

namespace {

std::expected<void, std::string> write_store_file(const fs::path& path, std::string_view text, int (*sync)(int fd)) {
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = base::ensure_directories(folder); !made) return made;
  }
  // The replaced list keeps the file's permissions; the folder is synced for the rename.
  base::ReplaceOptions options;
  options.sync = sync;
  if (auto saved = base::replace_file(path, text, options); !saved) return std::unexpected(base::describe(saved.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> save_tasks(const fs::path& path, const std::vector<ScheduledTask>& tasks,
                                            int (*sync)(int fd)) {
  return write_store_file(path, write_task_file(tasks), sync);
}

std::shared_ptr<TaskStore> load_task_store(const fs::path& path) {
  FileRead read = read_store_file(path);
  bool loaded = read.outcome != ReadOutcome::Unreadable && read.outcome != ReadOutcome::QuarantineFailed;
  return std::make_shared<TaskStore>(path, std::move(read.tasks), loaded);
}

bool TaskStore::loaded() const {
  std::shared_lock lock(tasks_lock_);
  return loaded_;
}

std::vector<ScheduledTask> TaskStore::list_tasks() const {
  std::shared_lock lock(tasks_lock_);
  return tasks_;
}

std::optional<ScheduledTask> TaskStore::find_task(std::string_view id) const {
  std::shared_lock lock(tasks_lock_);
  for (const auto& task : tasks_)
    if (task.id == id) return task;
  return std::nullopt;
}

std::expected<void, std::string> TaskStore::ensure_loaded_locked() {
  {
    std::shared_lock lock(tasks_lock_);
    if (loaded_) return {};
  }
  FileRead read = read_store_file(path_);
  if (read.outcome == ReadOutcome::Unreadable || read.outcome == ReadOutcome::QuarantineFailed)
    return std::unexpected(base::cat(path_.string(), " could not be read, so it is not replaced"));
  std::unique_lock lock(tasks_lock_);
  // The file's tasks came first; those added since follow, and replace any of the same id.
  std::vector<ScheduledTask> merged = std::move(read.tasks);
  for (auto& task : tasks_) {
    bool replaced = false;
    for (auto& existing : merged) {
      if (existing.id == task.id) {
        existing = task;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(task);
  }
  tasks_ = std::move(merged);
  loaded_ = true;
  return {};
}

std::expected<void, std::string> TaskStore::save_locked(const ScheduledTask* replaced, const ScheduledTask* replacement) {
  {
    std::shared_lock lock(tasks_lock_);
    write_task_file(file_text_, tasks_, replaced, replacement);
  }
  return write_file_locked();
}

std::expected<void, std::string> TaskStore::save_locked(const std::vector<ScheduledTask>& tasks) {
  write_task_file(file_text_, tasks);
  return write_file_locked();
}

std::expected<void, std::string> TaskStore::write_file_locked() { return write_store_file(path_, file_text_, sync_); }

std::expected<void, std::string> TaskStore::upsert_task(const ScheduledTask& task) {
  auto stored = upsert_task(task, [](const ScheduledTask*, ScheduledTask&) {});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<ScheduledTask, std::string> TaskStore::upsert_task(
    ScheduledTask task, const std::function<void(const ScheduledTask* stored, ScheduledTask& task)>& adjust) {
  std::lock_guard save(save_lock_);
  {
    std::unique_lock lock(tasks_lock_);
    ScheduledTask* slot = nullptr;
    for (auto& existing : tasks_) {
      if (existing.id == task.id) {
        slot = &existing;
        break;
      }
    }
    adjust(slot, task);
    if (slot != nullptr) {
      *slot = task;
    } else {
      tasks_.push_back(task);
    }
  }
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  if (auto saved = save_locked(); !saved) return std::unexpected(std::move(saved.error()));
  return task;
}

std::expected<std::optional<ScheduledTask>, std::string> TaskStore::update_task(
    std::string_view id, const std::function<void(ScheduledTask&)>& change) {
  std::lock_guard save(save_lock_);
  std::optional<ScheduledTask> updated;
  {
    std::unique_lock lock(tasks_lock_);
    for (auto& existing : tasks_) {
      if (existing.id != id) continue;
      ScheduledTask copy = existing;
      change(copy);
      existing = copy;
      updated = std::move(copy);
      break;
    }
  }
  if (!updated) return std::optional<ScheduledTask>{};
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  if (auto saved = save_locked(); !saved) return std::unexpected(std::move(saved.error()));
  return updated;
}

std::expected<void, std::string> TaskStore::remove_task(std::string_view id) {
  std::lock_guard save(save_lock_);
  {
    std::unique_lock lock(tasks_lock_);
    std::erase_if(tasks_, [&](const ScheduledTask& t) { return t.id == id; });
  }
  if (auto ready = ensure_loaded_locked(); !ready) return ready;
  return save_locked();
}

std::expected<std::size_t, std::string> TaskStore::fill_missing_next_runs(Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  std::vector<ScheduledTask> copy;
  {
    std::shared_lock lock(tasks_lock_);
    bool any = false;
    for (const auto& task : tasks_) {
      if (has_date_candidate(task)) {
        any = true;
        break;
      }
    }
    if (!any) return 0;
    copy = tasks_;
  }
  std::size_t count = 0;
  for (auto& task : copy) {
    if (!task.enabled || task.next_run_at) continue;
    std::optional<Instant> date;
    if (task.schedule.as_rule() != nullptr) {
      date = compute_next_run(task.schedule, now);
    } else if (!task.last_run) {
      date = parse_timestamp(std::get<Schedule::Once>(task.schedule.body).run_at);
    }
    if (!date) continue;
    task.next_run_at = format_timestamp(*date);
    ++count;
  }
  if (count == 0) return 0;
  if (auto saved = save_locked(copy); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(tasks_lock_);
  tasks_ = std::move(copy);
  return count;
}

std::expected<std::vector<TaskStore::Redated>, std::string> TaskStore::redate_runs_beyond_next(Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  std::vector<ScheduledTask> copy = list_tasks();
  std::vector<Redated> redated;
  for (auto& task : copy) {
    if (!task.enabled || !task.next_run_at || task.schedule.as_rule() == nullptr) continue;
    auto dated = parse_timestamp(*task.next_run_at);
    if (!dated) continue;
    auto next = compute_next_run(task.schedule, now);
    if (!next || *dated <= *next) continue;
    std::string was = std::move(*task.next_run_at);
    task.next_run_at = format_timestamp(*next);
    redated.push_back(Redated{task.id, std::move(was), *task.next_run_at});
  }
  if (redated.empty()) return redated;
  if (auto saved = save_locked(copy); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(tasks_lock_);
  tasks_ = std::move(copy);
  return redated;
}

std::expected<std::optional<ClaimedOccurrence>, std::string> TaskStore::claim_due_occurrence(std::string_view id,
                                                                                             Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  // Only this hold of the save lock changes the list, so the record stays where it is found.
  ScheduledTask* stored = nullptr;
  std::optional<ClaimedOccurrence> result;
  {
    std::shared_lock lock(tasks_lock_);
    for (auto& t : tasks_) {
      if (t.id == id) {
        stored = &t;
        break;
      }
    }
    if (stored == nullptr || !stored->next_run_at) return std::optional<ClaimedOccurrence>{};
    auto claimed = parse_timestamp(*stored->next_run_at);
    if (!claimed || *claimed > now) return std::optional<ClaimedOccurrence>{};
    auto next = next_run_after(stored->schedule, *claimed, now);
    result.emplace(ClaimedOccurrence{*stored, *claimed});
    result->task.next_run_at = next ? std::optional<std::string>(format_timestamp(*next)) : std::nullopt;
  }
  // Memory changes only once the file has the claim.
  if (auto saved = save_locked(stored, &result->task); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(tasks_lock_);
  *stored = result->task;
  return result;
}

std::optional<Instant> TaskStore::earliest_next_run(std::string_view active_user) const {
  std::shared_lock lock(tasks_lock_);
  std::optional<Instant> earliest;
  for (const auto& task : tasks_) {
    if (!task.enabled || task.user_id != active_user || !task.next_run_at) continue;
    auto at = parse_timestamp(*task.next_run_at);
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

std::vector<std::string> collect_due_task_ids(const std::vector<ScheduledTask>& tasks, std::string_view active_user,
                                              Instant now) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) {
    if (!task.enabled || task.user_id != active_user || !task.next_run_at) continue;
    auto at = parse_timestamp(*task.next_run_at);
    if (at && *at <= now) ids.push_back(task.id);
  }
  return ids;
}

std::chrono::nanoseconds next_wake_delay(const TaskStore& store, const fs::path& active_user_path, Instant now) {
  using namespace std::chrono_literals;
  auto user = read_active_user(active_user_path);
  if (!user) return 60s;
  auto earliest = store.earliest_next_run(*user);
  if (!earliest) return 60s;
  auto delay = difference(now, *earliest);
  return delay <= 1s ? std::chrono::nanoseconds(1s) : delay;
}

}  // namespace zorvi::scheduler
