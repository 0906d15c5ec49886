#pragma once
// The task record and the record of its latest run: their fields, their JSON form in the task
// file and in command replies, and the readers of both.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/record_reader.h"
#include "scheduler/schedule.h"

namespace zorvi::scheduler {

struct LastRun {
  std::string at;
  std::string status;  // "success", "error" or "skipped" as written here; any text as read
  std::optional<std::string> summary;
  std::optional<std::string> thread_id;
  std::optional<std::string> error;
  bool needs_clarification = false;
  bool needs_approval = false;

  bool operator==(const LastRun&) const = default;

  static platform::ReadResult<LastRun> read_stored(StoredValue value);
  static platform::ReadResult<LastRun> read_json(const platform::OrderedJson& value);
  // "at" and "status", then each text only when present and each flag only when true.
  platform::OrderedJson to_json() const;
  void write(JsonTextWriter& out) const;
};

// Timestamps are kept as the text that was read, so a record written back is unchanged.
struct ScheduledTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string agent_id;
  std::optional<std::string> model;
  std::string org_id;
  std::string user_id;
  Schedule schedule;
  bool enabled = false;
  std::optional<std::string> next_run_at;
  std::optional<LastRun> last_run;
  std::optional<std::string> suggestion_id;
  std::uint32_t run_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_clarifications = 0;
  std::string source;
  bool dev_mode = false;
  std::string created_at;
  std::string updated_at;
  std::uint32_t schema_version = 1;

  bool operator==(const ScheduledTask&) const = default;

  // From an object (keys in any order, unknown keys skipped, a repeated key refused) or from the
  // positional array of 19 or 20 values.
  static platform::ReadResult<ScheduledTask> read_stored(StoredValue value);
  static platform::ReadResult<ScheduledTask> read_json(const platform::OrderedJson& value);
  // All twenty keys in declared order; none is left out.
  platform::OrderedJson to_json() const;
  void write(JsonTextWriter& out) const;
};

// The text of scheduled-tasks.json: exactly one array of records, only white space around it.
// One bad record fails the whole list.
std::expected<std::vector<ScheduledTask>, std::string> read_task_list(std::string_view text);

// The file form: two-space indentation, "[]" for no tasks, no line break at the end.
std::string write_task_file(const std::vector<ScheduledTask>& tasks);
// The same into `out`, whose content it replaces and whose capacity it keeps.
void write_task_file(std::string& out, const std::vector<ScheduledTask>& tasks);

// The file form in pieces, for a writer that keeps each record's text from save to save: a
// record's entry is the comma, line break and indent that lead it in the list, then the record
// as the file writes it. The file is kTaskFileOpen, the first entry without its comma, the
// others as they are, then kTaskFileClose; kTaskFileEmpty without tasks.
inline constexpr std::string_view kTaskFileOpen = "[";
inline constexpr std::string_view kTaskFileClose = "\n]";
inline constexpr std::string_view kTaskFileEmpty = "[]";
// Into `out`, whose content it replaces and whose capacity it keeps.
void write_task_file_entry(std::string& out, const ScheduledTask& task);

// The reply forms, without white space.
platform::OrderedJson tasks_to_json(const std::vector<ScheduledTask>& tasks);
std::string write_task_reply(const ScheduledTask& task);
std::string write_task_reply(const std::vector<ScheduledTask>& tasks);

// A new task as task_create receives it: an object, or its ten values by position (the last two
// may be left off).
struct NewTaskInput {
  std::string title;
  std::string prompt;
  std::string agent_id;
  std::string org_id;
  std::string user_id;
  Schedule schedule;
  std::string source;
  bool dev_mode = false;
  std::optional<std::string> suggestion_id;
  std::optional<std::string> model;

  static platform::ReadResult<NewTaskInput> read_stored(StoredValue value);
  static platform::ReadResult<NewTaskInput> read_json(const platform::OrderedJson& value);
};

}  // namespace zorvi::scheduler
