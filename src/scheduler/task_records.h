#pragma once
// The task records that arrive as command arguments. Until the task record's own fields are
// built, each keeps the JSON object it was given; what is checked already is the outer shape.
#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::scheduler {

// When a task runs; tagged by its "kind" key.
struct Schedule {
  std::string kind;
  platform::Json value;
  static platform::ReadResult<Schedule> read_json(const platform::Json& value);
};

struct NewTaskInput {
  platform::Json value;
  static platform::ReadResult<NewTaskInput> read_json(const platform::Json& value);
};

struct ScheduledTask {
  platform::Json value;
  static platform::ReadResult<ScheduledTask> read_json(const platform::Json& value);
};

}  // namespace zorvi::scheduler
