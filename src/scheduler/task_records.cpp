#include "scheduler/task_records.h"

namespace zorvi::scheduler {

namespace {

template <class T>
platform::ReadResult<T> read_object(const platform::Json& value, std::string_view name) {
  if (!value.is_object()) return std::unexpected(platform::json_reader::invalid_type(value, std::string("struct ") += name));
  return T{value};
}

}  // namespace

platform::ReadResult<Schedule> Schedule::read_json(const platform::Json& value) {
  if (!value.is_object())
    return std::unexpected(platform::json_reader::invalid_type(value, "internally tagged enum Schedule"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(platform::json_reader::missing_field("kind"));
  if (!kind->is_string()) return std::unexpected(platform::json_reader::invalid_type(*kind, "variant identifier"));
  return Schedule{kind->get<std::string>(), value};
}

platform::ReadResult<NewTaskInput> NewTaskInput::read_json(const platform::Json& value) {
  return read_object<NewTaskInput>(value, "NewTaskInput");
}

platform::ReadResult<ScheduledTask> ScheduledTask::read_json(const platform::Json& value) {
  return read_object<ScheduledTask>(value, "ScheduledTask");
}

}  // namespace zorvi::scheduler
