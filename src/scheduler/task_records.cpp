/*
 * Reads task records from stored JSON and writes them back, for both the task file and command
 * replies. Each record type has a table of its keys with a small reader for each, and one shared
 * routine walks an object or a positional array against that table. Writing goes two ways, into a
 * JSON tree or straight to text, and both must give the same keys in the same order. Readers stop
 * at the first failure and return its sentence, so a caller gets either a whole record or an
 * error.
 */
#include "scheduler/task_records.h"

#include <array>
#include <algorithm>

#include "base/json.h"
#include "base/strcat.h"
#include "scheduler/stored_json.h"
#include "scheduler/stored_readers.h"

namespace zorvi::scheduler {

namespace {

using platform::OrderedJson;
using platform::ReadResult;
namespace jr = platform::json_reader;
using stored::Error;

// How one key of a record is read.
template <class T>
struct Field {
  std::string_view key;
  bool required;  // absent: "missing field"; otherwise the record's default stays
  // Writes the value into its member of the record and returns the error text, or nullopt. It is a
  // plain function pointer, so the lambdas in the tables can't capture anything.
  Error (*read)(StoredValue, T&);
};

// Fills a default-made record from `value`. An object is matched by key, with the required flags
// deciding what may be absent; an array is matched by position, where those flags play no part and
// `min_positional` sets the shortest length. Other kinds are refused as an invalid type. `name` is
// used in error texts only.
template <class T, std::size_t N>
ReadResult<T> read_record(StoredValue value, const std::array<Field<T>, N>& fields, std::string_view name,
                          std::size_t min_positional) {
  T out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // An unknown key is skipped once but refused the second time, so a repeated key is an error
    // whether or not the record knows it.
    std::vector<std::string_view> unknown;  // keys of no field, for the repeat check
    std::size_t guess = 0;  // files hold the keys in declared order, so look there first
    for (StoredValue member = value.first(); member.valid(); member = member.next()) {
      std::string_view key = member.key();
      std::size_t index = N;
      // Starts at the field after the last match and wraps round, so keys in declared order are
      // found at the first try. After "agentId", index 3, the search for "model" starts at 4.
      // After the last of 20 fields the guess is 20, which the modulo brings back to 0. Keys in
      // another order cost more steps but give the same result.
      for (std::size_t k = 0; k < N; ++k) {
        std::size_t i = (guess + k) % N;
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        for (auto k : unknown)
          if (k == key) return std::unexpected(stored::duplicate_field(key));
        unknown.push_back(key);
        continue;
      }
      // Tested before the value is read, so a repeated key is reported even if its second value is
      // malformed too.
      if (seen[index]) return std::unexpected(stored::duplicate_field(key));
      seen[index] = true;
      guess = index + 1;
      // Runs as each key is met, so a wrong type anywhere in the object is reported ahead of a
      // missing key. An explicit null counts as present, and passes only where the field's reader
      // accepts it.
      if (auto e = fields[index].read(member, out)) return std::unexpected(std::move(*e));
    }
    // Goes in declared order, not file order, so with several keys absent the first one in the
    // table is named.
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return std::unexpected(jr::missing_field(fields[i].key));
    return out;
  }
  if (value.is_array()) {
    // The text gives the full count even when fewer would do: 18 values for a task are refused
    // with "20 elements", though 19 are enough.
    if (value.size() < min_positional)
      return std::unexpected(jr::invalid_length(value.size(), base::cat("struct ", name, " with ", N, " elements")));
    // Also keeps the index below within the table, as the loop there has no bound of its own.
    if (value.size() > N) return std::unexpected(jr::invalid_length(value.size(), "fewer elements in array"));
    std::size_t i = 0;
    // Value and index advance together. Fields past the end of a shorter array keep the defaults
    // they got when `out` was made.
    for (StoredValue e = value.first(); e.valid(); e = e.next(), ++i)
      if (auto error = fields[i].read(e, out)) return std::unexpected(std::move(*error));
    return out;
  }
  return std::unexpected(stored::invalid_type(value, base::cat("struct ", name)));
}

// The counterpart of read_nullable for a nested record, which has its own reader and no `read`
// overload.
Error read_last_run(StoredValue value, std::optional<LastRun>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto run = LastRun::read_stored(value);
  if (!run) return std::move(run.error());
  out = std::move(*run);
  return std::nullopt;
}

// Null is not handled here but passed on to the schedule's reader, as this field can't be empty.
// `out` is changed only on success.
Error read_schedule(StoredValue value, Schedule& out) {
  auto schedule = Schedule::read_stored(value);
  if (!schedule) return std::move(schedule.error());
  out = std::move(*schedule);
  return std::nullopt;
}

using stored::read;
using stored::read_nullable;

// The row order matters three times: it is the positional layout, the order in which missing keys
// are reported, and the order searched first. The two required rows lead, matching the minimum
// length of 2 given in read_stored.
const std::array<Field<LastRun>, 7> kLastRunFields = {{
    {"at", true, [](StoredValue v, LastRun& r) { return read(v, r.at); }},
    {"status", true, [](StoredValue v, LastRun& r) { return read(v, r.status); }},
    {"summary", false, [](StoredValue v, LastRun& r) { return read_nullable(v, r.summary); }},
    {"threadId", false, [](StoredValue v, LastRun& r) { return read_nullable(v, r.thread_id); }},
    {"error", false, [](StoredValue v, LastRun& r) { return read_nullable(v, r.error); }},
    {"needsClarification", false, [](StoredValue v, LastRun& r) { return read(v, r.needs_clarification); }},
    {"needsApproval", false, [](StoredValue v, LastRun& r) { return read(v, r.needs_approval); }},
}};

using T = ScheduledTask;
// Moving a row or adding one in the middle would shift the meaning of records stored as arrays, so
// a new key belongs at the end. Keys marked as not required may be absent from an object, but an
// array still needs a value in their place: "model" is the fifth value, null if there is none.
const std::array<Field<T>, 20> kTaskFields = {{
    {"id", true, [](StoredValue v, T& t) { return read(v, t.id); }},
    {"title", true, [](StoredValue v, T& t) { return read(v, t.title); }},
    {"prompt", true, [](StoredValue v, T& t) { return read(v, t.prompt); }},
    {"agentId", true, [](StoredValue v, T& t) { return read(v, t.agent_id); }},
    {"model", false, [](StoredValue v, T& t) { return read_nullable(v, t.model); }},
    {"orgId", true, [](StoredValue v, T& t) { return read(v, t.org_id); }},
    {"userId", true, [](StoredValue v, T& t) { return read(v, t.user_id); }},
    {"schedule", true, [](StoredValue v, T& t) { return read_schedule(v, t.schedule); }},
    {"enabled", true, [](StoredValue v, T& t) { return read(v, t.enabled); }},
    {"nextRunAt", false, [](StoredValue v, T& t) { return read_nullable(v, t.next_run_at); }},
    {"lastRun", false, [](StoredValue v, T& t) { return read_last_run(v, t.last_run); }},
    {"suggestionId", false, [](StoredValue v, T& t) { return read_nullable(v, t.suggestion_id); }},
    {"runCount", false, [](StoredValue v, T& t) { return read(v, t.run_count); }},
    {"consecutiveFailures", false, [](StoredValue v, T& t) { return read(v, t.consecutive_failures); }},
    {"consecutiveClarifications", false, [](StoredValue v, T& t) { return read(v, t.consecutive_clarifications); }},
    {"source", true, [](StoredValue v, T& t) { return read(v, t.source); }},
    {"devMode", true, [](StoredValue v, T& t) { return read(v, t.dev_mode); }},
    {"createdAt", true, [](StoredValue v, T& t) { return read(v, t.created_at); }},
    {"updatedAt", true, [](StoredValue v, T& t) { return read(v, t.updated_at); }},
    {"schemaVersion", false, [](StoredValue v, T& t) { return read(v, t.schema_version); }},
}};

using N = NewTaskInput;
// The two keys that may be left out come last, so an array can simply stop before them. This order
// differs from the task's own table, where "model" is fifth.
const std::array<Field<N>, 10> kNewTaskFields = {{
    {"title", true, [](StoredValue v, N& t) { return read(v, t.title); }},
    {"prompt", true, [](StoredValue v, N& t) { return read(v, t.prompt); }},
    {"agentId", true, [](StoredValue v, N& t) { return read(v, t.agent_id); }},
    {"orgId", true, [](StoredValue v, N& t) { return read(v, t.org_id); }},
    {"userId", true, [](StoredValue v, N& t) { return read(v, t.user_id); }},
    {"schedule", true, [](StoredValue v, N& t) { return read_schedule(v, t.schedule); }},
    {"source", true, [](StoredValue v, N& t) { return read(v, t.source); }},
    {"devMode", true, [](StoredValue v, N& t) { return read(v, t.dev_mode); }},
    {"suggestionId", false, [](StoredValue v, N& t) { return read_nullable(v, t.suggestion_id); }},
    {"model", false, [](StoredValue v, N& t) { return read_nullable(v, t.model); }},
}};

// For keys that are written even when empty: the reader of the key then always finds it, with null
// for none.
OrderedJson nullable(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

void write_nullable(JsonTextWriter& out, std::string_view key, const std::optional<std::string>& text) {
  out.key(key);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_text(JsonTextWriter& out, std::string_view key, std::string_view text) {
  out.key(key);
  out.string(text);
}

void write_number(JsonTextWriter& out, std::string_view key, std::uint32_t value) {
  out.key(key);
  out.number(value);
}

void write_flag(JsonTextWriter& out, std::string_view key, bool value) {
  out.key(key);
  out.boolean(value);
}

}  // namespace

ReadResult<LastRun> LastRun::read_stored(StoredValue value) { return read_record(value, kLastRunFields, "LastRun", 2); }

ReadResult<LastRun> LastRun::read_json(const OrderedJson& value) {
  // The document is held in a named local until the record is complete. The record's texts are its
  // own copies, so it can outlive the document.
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

// Has to match `write` below in keys, order and what is left out. A plain successful run gives
// just "at" and "status"; a false flag is dropped, and reading the record again restores it from
// the default.
OrderedJson LastRun::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["at"] = at;
  out["status"] = status;
  if (summary) out["summary"] = *summary;
  if (thread_id) out["threadId"] = *thread_id;
  if (error) out["error"] = *error;
  if (needs_clarification) out["needsClarification"] = true;
  if (needs_approval) out["needsApproval"] = true;
  return out;
}

void LastRun::write(JsonTextWriter& out) const {
  out.begin_object();
  write_text(out, "at", at);
  write_text(out, "status", status);
  if (summary) write_text(out, "summary", *summary);
  if (thread_id) write_text(out, "threadId", *thread_id);
  if (error) write_text(out, "error", *error);
  if (needs_clarification) write_flag(out, "needsClarification", true);
  if (needs_approval) write_flag(out, "needsApproval", true);
  out.end_object();
}

ReadResult<ScheduledTask> ScheduledTask::read_stored(StoredValue value) {
  // 19 lets an array end before "schemaVersion", which then stays at its default of 1. 18 values
  // are too few and 21 too many.
  return read_record(value, kTaskFields, "ScheduledTask", 19);
}

ReadResult<ScheduledTask> ScheduledTask::read_json(const OrderedJson& value) {
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

// Builds the same record as `write` below, as a tree instead of text. A new field needs a line in
// both and a row in kTaskFields; if the row is missing, the written key is skipped as unknown when
// read back and its value is lost.
OrderedJson ScheduledTask::to_json() const {
  OrderedJson out = OrderedJson::object();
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
  out["lastRun"] = last_run ? last_run->to_json() : OrderedJson(nullptr);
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

void ScheduledTask::write(JsonTextWriter& out) const {
  out.begin_object();
  write_text(out, "id", id);
  write_text(out, "title", title);
  write_text(out, "prompt", prompt);
  write_text(out, "agentId", agent_id);
  write_nullable(out, "model", model);
  write_text(out, "orgId", org_id);
  write_text(out, "userId", user_id);
  // The key goes out first and the schedule then writes its own value after it; lastRun below
  // works the same way, with null in place of an absent run.
  out.key("schedule");
  schedule.write(out);
  write_flag(out, "enabled", enabled);
  write_nullable(out, "nextRunAt", next_run_at);
  out.key("lastRun");
  if (last_run) {
    last_run->write(out);
  } else {
    out.null();
  }
  write_nullable(out, "suggestionId", suggestion_id);
  write_number(out, "runCount", run_count);
  write_number(out, "consecutiveFailures", consecutive_failures);
  write_number(out, "consecutiveClarifications", consecutive_clarifications);
  write_text(out, "source", source);
  write_flag(out, "devMode", dev_mode);
  write_text(out, "createdAt", created_at);
  write_text(out, "updatedAt", updated_at);
  write_number(out, "schemaVersion", schema_version);
  out.end_object();
}

std::expected<std::vector<ScheduledTask>, std::string> read_task_list(std::string_view text) {
  auto doc = StoredDocument::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  StoredValue root = doc->root();
  // Valid JSON of another shape, such as null or a single object, is an error and not an empty
  // list. Only "[]" gives no tasks.
  if (!root.is_array()) return std::unexpected(stored::invalid_type(root, "a sequence"));
  std::vector<ScheduledTask> tasks;
  tasks.reserve(root.size());
  for (StoredValue element = root.first(); element.valid(); element = element.next()) {
    auto task = ScheduledTask::read_stored(element);
    // Tasks already read are dropped with the vector, so a caller never gets part of a list.
    if (!task) return std::unexpected(std::move(task.error()));
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

OrderedJson tasks_to_json(const std::vector<ScheduledTask>& tasks) {
  OrderedJson out = OrderedJson::array();
  for (const auto& task : tasks) out.push_back(task.to_json());
  return out;
}

namespace {

// Takes the buffer by value and hands it back as the result, so a caller that moves its string in
// gets the same storage to use again.
std::string write_list(std::string buffer, const std::vector<ScheduledTask>& tasks, bool pretty) {
  JsonTextWriter out(pretty, std::move(buffer));
  std::size_t estimate = 2;
  for (const auto& task : tasks) {
    // A guess to avoid regrowing the text, not a limit. One task with a prompt of 100 bytes, a
    // title of 20 and no last run gives 2 + 1536 + 120 = 1658. The texts added here are those that
    // can grow long.
    estimate += 1536 + task.prompt.size() + task.title.size();
    if (const auto& run = task.last_run) estimate += (run->summary ? run->summary->size() : 0) + (run->error ? run->error->size() : 0);
  }
  out.reserve(estimate);
  out.begin_array();
  for (const auto& task : tasks) task.write(out);
  out.end_array();
  return out.take();
}

}  // namespace

std::string write_task_file(const std::vector<ScheduledTask>& tasks) { return write_list({}, tasks, true); }

void write_task_file(std::string& out, const std::vector<ScheduledTask>& tasks) {
  // `out` is moved in and assigned from the result, which is how its capacity survives from one
  // save to the next.
  out = write_list(std::move(out), tasks, true);
}

void write_task_file_entry(std::string& out, const ScheduledTask& task) {
  JsonTextWriter writer(true, std::move(out));
  // Puts the writer in the state it has inside the list just after an element, so the record
  // starts with the comma, line break and indent. Without it the text would begin as a document of
  // its own and not fit between the other entries.
  writer.resume_after_element(1);
  task.write(writer);
  out = writer.take();
}

std::string write_task_reply(const ScheduledTask& task) {
  // Not pretty, unlike the file form; the keys and their order are the same, as both go through
  // ScheduledTask::write.
  JsonTextWriter out(false);
  task.write(out);
  return out.take();
}

std::string write_task_reply(const std::vector<ScheduledTask>& tasks) { return write_list({}, tasks, false); }

ReadResult<NewTaskInput> NewTaskInput::read_stored(StoredValue value) {
  // 8 values cover everything up to "devMode" and leave the suggestion and the model unset; 7 or
  // 11 values are refused.
  return read_record(value, kNewTaskFields, "NewTaskInput", 8);
}

ReadResult<NewTaskInput> NewTaskInput::read_json(const OrderedJson& value) {
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

}  // namespace zorvi::scheduler
