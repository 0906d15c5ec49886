#include "scheduler/task_records.h"

#include <array>
#include <functional>

#include "base/json.h"
#include "base/strcat.h"
#include "scheduler/stored_json.h"

namespace zorvi::scheduler {

namespace {

using platform::Json;
using platform::ReadResult;
namespace jr = platform::json_reader;

using Error = std::optional<std::string>;

// How one key of a record is read.
template <class T>
struct Field {
  std::string_view key;
  bool required;   // absent: "missing field"; otherwise the record's default stays
  Error (*read)(const Json&, T&);
};

template <class V>
Error assign(const Json& value, V& out) {
  auto read = platform::ValueReader<V>::read(value);
  if (!read) return std::move(read.error());
  out = std::move(*read);
  return std::nullopt;
}

// null is none.
template <class V>
Error assign_nullable(const Json& value, std::optional<V>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  V v{};
  if (auto e = assign(value, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

template <class T, std::size_t N>
ReadResult<T> read_record(const Json& value, const std::array<Field<T>, N>& fields, std::string_view name,
                          std::size_t min_positional) {
  T out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    std::vector<std::string_view> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (auto k : keys)
        if (k == key) return std::unexpected(base::cat("duplicate field `", key, "`"));
      keys.push_back(key);
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (auto e = fields[i].read(it.value(), out)) return std::unexpected(std::move(*e));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return std::unexpected(jr::missing_field(fields[i].key));
    return out;
  }
  if (value.is_array()) {
    if (value.size() < min_positional)
      return std::unexpected(jr::invalid_length(value.size(), base::cat("struct ", name, " with ", N, " elements")));
    if (value.size() > N) return std::unexpected(jr::invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto e = fields[i].read(value[i], out)) return std::unexpected(std::move(*e));
    return out;
  }
  return std::unexpected(jr::invalid_type(value, base::cat("struct ", name)));
}

Error read_last_run(const Json& value, std::optional<LastRun>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto run = LastRun::read_json(value);
  if (!run) return std::move(run.error());
  out = std::move(*run);
  return std::nullopt;
}

Error read_schedule(const Json& value, Schedule& out) {
  auto schedule = Schedule::read_json(value);
  if (!schedule) return std::move(schedule.error());
  out = std::move(*schedule);
  return std::nullopt;
}

const std::array<Field<LastRun>, 7> kLastRunFields = {{
    {"at", true, [](const Json& v, LastRun& r) { return assign(v, r.at); }},
    {"status", true, [](const Json& v, LastRun& r) { return assign(v, r.status); }},
    {"summary", false, [](const Json& v, LastRun& r) { return assign_nullable(v, r.summary); }},
    {"threadId", false, [](const Json& v, LastRun& r) { return assign_nullable(v, r.thread_id); }},
    {"error", false, [](const Json& v, LastRun& r) { return assign_nullable(v, r.error); }},
    {"needsClarification", false, [](const Json& v, LastRun& r) { return assign(v, r.needs_clarification); }},
    {"needsApproval", false, [](const Json& v, LastRun& r) { return assign(v, r.needs_approval); }},
}};

using T = ScheduledTask;
const std::array<Field<T>, 20> kTaskFields = {{
    {"id", true, [](const Json& v, T& t) { return assign(v, t.id); }},
    {"title", true, [](const Json& v, T& t) { return assign(v, t.title); }},
    {"prompt", true, [](const Json& v, T& t) { return assign(v, t.prompt); }},
    {"agentId", true, [](const Json& v, T& t) { return assign(v, t.agent_id); }},
    {"model", false, [](const Json& v, T& t) { return assign_nullable(v, t.model); }},
    {"orgId", true, [](const Json& v, T& t) { return assign(v, t.org_id); }},
    {"userId", true, [](const Json& v, T& t) { return assign(v, t.user_id); }},
    {"schedule", true, [](const Json& v, T& t) { return read_schedule(v, t.schedule); }},
    {"enabled", true, [](const Json& v, T& t) { return assign(v, t.enabled); }},
    {"nextRunAt", false, [](const Json& v, T& t) { return assign_nullable(v, t.next_run_at); }},
    {"lastRun", false, [](const Json& v, T& t) { return read_last_run(v, t.last_run); }},
    {"suggestionId", false, [](const Json& v, T& t) { return assign_nullable(v, t.suggestion_id); }},
    {"runCount", false, [](const Json& v, T& t) { return assign(v, t.run_count); }},
    {"consecutiveFailures", false, [](const Json& v, T& t) { return assign(v, t.consecutive_failures); }},
    {"consecutiveClarifications", false, [](const Json& v, T& t) { return assign(v, t.consecutive_clarifications); }},
    {"source", true, [](const Json& v, T& t) { return assign(v, t.source); }},
    {"devMode", true, [](const Json& v, T& t) { return assign(v, t.dev_mode); }},
    {"createdAt", true, [](const Json& v, T& t) { return assign(v, t.created_at); }},
    {"updatedAt", true, [](const Json& v, T& t) { return assign(v, t.updated_at); }},
    {"schemaVersion", false, [](const Json& v, T& t) { return assign(v, t.schema_version); }},
}};

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

ReadResult<LastRun> LastRun::read_json(const Json& value) { return read_record(value, kLastRunFields, "LastRun", 2); }

Json LastRun::to_json() const {
  Json out = Json::object();
  out["at"] = at;
  out["status"] = status;
  if (summary) out["summary"] = *summary;
  if (thread_id) out["threadId"] = *thread_id;
  if (error) out["error"] = *error;
  if (needs_clarification) out["needsClarification"] = true;
  if (needs_approval) out["needsApproval"] = true;
  return out;
}

ReadResult<ScheduledTask> ScheduledTask::read_json(const Json& value) {
  return read_record(value, kTaskFields, "ScheduledTask", 19);
}

Json ScheduledTask::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = title;
  out["prompt"] = prompt;
  out["agentId"] = agent_id;
  out["model"] = nullable(model);
  out["orgId"] = org_id;
  out["userId"] = user_id;
  out["schedule"] = schedule.to_json();
  out["enabled"] = enabled;
  out["nextRunAt"] = nullable(next_run_at);
  out["lastRun"] = last_run ? last_run->to_json() : Json(nullptr);
  out["suggestionId"] = nullable(suggestion_id);
  out["runCount"] = run_count;
  out["consecutiveFailures"] = consecutive_failures;
  out["consecutiveClarifications"] = consecutive_clarifications;
  out["source"] = source;
  out["devMode"] = dev_mode;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  out["schemaVersion"] = schema_version;
  return out;
}

std::expected<std::vector<ScheduledTask>, std::string> read_task_list(std::string_view text) {
  auto json = parse_stored_json(text);
  if (!json) return std::unexpected(std::move(json.error()));
  if (!json->is_array()) return std::unexpected(jr::invalid_type(*json, "a sequence"));
  std::vector<ScheduledTask> tasks;
  tasks.reserve(json->size());
  for (const auto& element : *json) {
    auto task = ScheduledTask::read_json(element);
    if (!task) return std::unexpected(std::move(task.error()));
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Json tasks_to_json(const std::vector<ScheduledTask>& tasks) {
  Json out = Json::array();
  for (const auto& task : tasks) out.push_back(task.to_json());
  return out;
}

std::string write_task_file(const std::vector<ScheduledTask>& tasks) { return base::to_pretty(tasks_to_json(tasks)); }

std::string write_task_reply(const ScheduledTask& task) { return base::to_compact(task.to_json()); }
std::string write_task_reply(const std::vector<ScheduledTask>& tasks) { return base::to_compact(tasks_to_json(tasks)); }

ReadResult<NewTaskInput> NewTaskInput::read_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct NewTaskInput"));
  return NewTaskInput{value};
}

}  // namespace zorvi::scheduler
