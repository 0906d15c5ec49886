#include "scheduler/task_store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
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

// Writes every byte of `pieces`, going on after short writes and interruptions, IOV_MAX pieces
// a call: the errno of a failure. The pieces are moved on past what was written.
std::expected<void, int> write_pieces(int fd, std::span<iovec> pieces) {
  while (!pieces.empty()) {
    const auto count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A regular file that takes nothing without saying why is full.
    if (n == 0 && pieces.front().iov_len > 0) return std::unexpected(ENOSPC);
    auto left = static_cast<std::size_t>(n);
    while (!pieces.empty() && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return {};
}

// The file's pieces written to a new temporary sibling, synced and renamed over the file, as
// base::replace_file does with one buffer: on failure the sibling is gone and the file as it was.
std::expected<void, std::string> write_store_file(const fs::path& path, std::span<iovec> pieces, int (*sync)(int fd)) {
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = base::ensure_directories(folder); !made) return made;
  }
  // The replaced list keeps the file's permissions; the folder is synced for the rename.
  base::ReplaceOptions options;
  options.sync = sync;
  auto temporary = base::create_temporary(path, options);
  if (!temporary) return std::unexpected(base::describe(temporary.error()));
  auto fail = [&](const base::ReplaceError& failure) -> std::expected<void, std::string> {
    ::close(temporary->fd);
    ::unlink(temporary->path.c_str());
    return std::unexpected(base::describe(failure));
  };
  if (auto written = write_pieces(temporary->fd, pieces); !written)
    return fail(base::ReplaceError{base::ReplaceStep::Write, written.error(), temporary->path});
  if (auto committed = base::commit_temporary(*temporary, path, options); !committed) return fail(committed.error());
  // The content reached the disk with the sync before the rename; closing adds nothing to report.
  ::close(temporary->fd);
  return {};
}

iovec piece(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

std::expected<void, std::string> save_tasks(const fs::path& path, const std::vector<ScheduledTask>& tasks,
                                            int (*sync)(int fd)) {
  const std::string text = write_task_file(tasks);
  iovec whole = piece(text);
  return write_store_file(path, std::span(&whole, 1), sync);
}

std::shared_ptr<TaskStore> load_task_store(const fs::path& path) {
  FileRead read = read_store_file(path);
  bool loaded = read.outcome != ReadOutcome::Unreadable && read.outcome != ReadOutcome::QuarantineFailed;
  return std::make_shared<TaskStore>(path, std::move(read.tasks), loaded);
}

TaskStore::TaskStore(fs::path path, std::vector<ScheduledTask> tasks, bool loaded) : path_(std::move(path)), loaded_(loaded) {
  tasks_.reserve(tasks.size());
  for (auto& task : tasks) tasks_.emplace_back(std::move(task));
}

std::string_view TaskStore::Record::text(std::string& scratch) {
  if (text_.empty()) {
    write_task_file_entry(scratch, task_);
    text_ = scratch;  // at its size: the scratch's room stays with the scratch
  }
  return text_;
}

TaskStore::Record* TaskStore::find_locked(std::string_view id) {
  for (auto& record : tasks_)
    if (record.task().id == id) return &record;
  return nullptr;
}

bool TaskStore::loaded() const {
  std::shared_lock lock(tasks_lock_);
  return loaded_;
}

std::vector<ScheduledTask> TaskStore::list_tasks() const {
  std::shared_lock lock(tasks_lock_);
  std::vector<ScheduledTask> out;
  out.reserve(tasks_.size());
  for (const auto& record : tasks_) out.push_back(record.task());
  return out;
}

std::optional<ScheduledTask> TaskStore::find_task(std::string_view id) const {
  std::shared_lock lock(tasks_lock_);
  for (const auto& record : tasks_)
    if (record.task().id == id) return record.task();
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
  std::vector<Record> merged;
  merged.reserve(read.tasks.size() + tasks_.size());
  for (auto& task : read.tasks) merged.emplace_back(std::move(task));
  for (auto& record : tasks_) {
    bool replaced = false;
    for (auto& existing : merged) {
      if (existing.task().id == record.task().id) {
        existing = record;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(record);
  }
  tasks_ = std::move(merged);
  loaded_ = true;
  return {};
}

std::expected<void, std::string> TaskStore::save_locked(const std::vector<Replacement>& replacements) {
  // Only a holder of the save lock changes the list, and this one holds it: the records and their
  // texts stay where they are until the file is written.
  std::vector<std::string> replaced(replacements.size());
  pieces_.clear();
  pieces_.reserve(tasks_.size() + 2);
  if (tasks_.empty()) {
    pieces_.push_back(piece(kTaskFileEmpty));
  } else {
    pieces_.push_back(piece(kTaskFileOpen));
    std::size_t next = 0;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      std::string_view entry;
      if (next < replacements.size() && replacements[next].index == i) {
        write_task_file_entry(replaced[next], replacements[next].task);
        entry = replaced[next++];
      } else {
        entry = tasks_[i].text(entry_scratch_);
      }
      if (i == 0) entry.remove_prefix(1);  // the first has no comma before it
      pieces_.push_back(piece(entry));
    }
    pieces_.push_back(piece(kTaskFileClose));
  }
  return write_store_file(path_, pieces_, sync_);
}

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
    Record* slot = find_locked(task.id);
    adjust(slot != nullptr ? &slot->task() : nullptr, task);
    if (slot != nullptr) {
      slot->set(task);
    } else {
      tasks_.emplace_back(task);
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
    if (Record* existing = find_locked(id)) {
      ScheduledTask copy = existing->task();
      change(copy);
      existing->set(copy);
      updated = std::move(copy);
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
    std::erase_if(tasks_, [&](const Record& r) { return r.task().id == id; });
  }
  if (auto ready = ensure_loaded_locked(); !ready) return ready;
  return save_locked();
}

std::expected<std::size_t, std::string> TaskStore::fill_missing_next_runs(Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  // Read without the list's lock: only this hold of the save lock changes it.
  std::vector<Replacement> dated;
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    const ScheduledTask& task = tasks_[i].task();
    if (!task.enabled || task.next_run_at) continue;
    std::optional<Instant> date;
    if (task.schedule.as_rule() != nullptr) {
      date = compute_next_run(task.schedule, now);
    } else if (!task.last_run) {
      date = parse_timestamp(std::get<Schedule::Once>(task.schedule.body).run_at);
    }
    if (!date) continue;
    dated.push_back(Replacement{i, task});
    dated.back().task.next_run_at = format_timestamp(*date);
  }
  if (dated.empty()) return 0;
  if (auto saved = save_locked(dated); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(tasks_lock_);
  for (auto& change : dated) tasks_[change.index].set(std::move(change.task));
  return dated.size();
}

std::expected<std::vector<TaskStore::Redated>, std::string> TaskStore::redate_runs_beyond_next(Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  // Read without the list's lock: only this hold of the save lock changes it.
  std::vector<Replacement> changes;
  std::vector<Redated> redated;
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    const ScheduledTask& task = tasks_[i].task();
    if (!task.enabled || !task.next_run_at || task.schedule.as_rule() == nullptr) continue;
    auto dated = parse_timestamp(*task.next_run_at);
    if (!dated) continue;
    auto next = compute_next_run(task.schedule, now);
    if (!next || *dated <= *next) continue;
    changes.push_back(Replacement{i, task});
    changes.back().task.next_run_at = format_timestamp(*next);
    redated.push_back(Redated{task.id, *task.next_run_at, *changes.back().task.next_run_at});
  }
  if (redated.empty()) return redated;
  if (auto saved = save_locked(changes); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(tasks_lock_);
  for (auto& change : changes) tasks_[change.index].set(std::move(change.task));
  return redated;
}

std::expected<std::optional<ClaimedOccurrence>, std::string> TaskStore::claim_due_occurrence(std::string_view id,
                                                                                             Instant now) {
  std::lock_guard save(save_lock_);
  if (auto ready = ensure_loaded_locked(); !ready) return std::unexpected(std::move(ready.error()));
  // Read without the list's lock: only this hold of the save lock changes it, so the record
  // stays where it is found.
  Record* stored = find_locked(id);
  if (stored == nullptr || !stored->task().next_run_at) return std::optional<ClaimedOccurrence>{};
  auto claimed = parse_timestamp(*stored->task().next_run_at);
  if (!claimed || *claimed > now) return std::optional<ClaimedOccurrence>{};
  auto next = next_run_after(stored->task().schedule, *claimed, now);
  std::vector<Replacement> claim{Replacement{static_cast<std::size_t>(stored - tasks_.data()), stored->task()}};
  claim.front().task.next_run_at = next ? std::optional<std::string>(format_timestamp(*next)) : std::nullopt;
  // Memory changes only once the file has the claim.
  if (auto saved = save_locked(claim); !saved) return std::unexpected(std::move(saved.error()));
  std::optional<ClaimedOccurrence> result(ClaimedOccurrence{claim.front().task, *claimed});
  std::unique_lock lock(tasks_lock_);
  stored->set(std::move(claim.front().task));
  return result;
}

std::optional<Instant> TaskStore::earliest_next_run(std::string_view active_user) const {
  std::shared_lock lock(tasks_lock_);
  std::optional<Instant> earliest;
  for (const auto& record : tasks_) {
    const ScheduledTask& task = record.task();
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
