// The task records as the record reader reads them.
#include <gtest/gtest.h>

#include "scheduler/task_records.h"
#include "scheduler/tasks_settings.h"
#include "platform/record_reader.h"

namespace zorvi::scheduler {
namespace {

using namespace ::zorvi::platform;

using platform::Json;

// A one-field record can also come as an array with its value. An empty object and an empty array
// are both refused, each with its own text.
TEST(RecordReader, RequiredFieldsAndPositionalForms) {
  using scheduler::TasksSettings;
  EXPECT_EQ(TasksSettings::read_json(Json::object()).error(), "missing field `launchAtLogin`");
  EXPECT_TRUE(TasksSettings::read_json(Json::array({true}))->launch_at_login);
  EXPECT_EQ(TasksSettings::read_json(Json::array()).error(), "invalid length 0, expected struct TasksSettings with 1 element");
  // Numbers are not converted to booleans, so 1 is an error and not true.
  EXPECT_EQ(TasksSettings::read_json(Json{{"launchAtLogin", 1}}).error(), "invalid type: integer `1`, expected a boolean");
}

// A schedule is chosen by its kind, so that key is asked for first and the unknown key every is
// not what gets reported.
TEST(RecordReader, TaskRecordsNeedObjects) {
  EXPECT_EQ(scheduler::Schedule::read_json(Json{{"every", 5}}).error(), "missing field `kind`");
  EXPECT_EQ(scheduler::Schedule::read_json(Json{{"kind", "daily"}}).error(),
            "unknown variant `daily`, expected `once` or `recurring`");
  // An array is read as the positional form, so the complaint is about its length and not its
  // type.
  EXPECT_EQ(scheduler::NewTaskInput::read_json(Json::array()).error(),
            "invalid length 0, expected struct NewTaskInput with 10 elements");
  EXPECT_EQ(scheduler::ScheduledTask::read_json(Json(1.5)).error(),
            "invalid type: floating point `1.5`, expected struct ScheduledTask");
}

}  // namespace
}  // namespace zorvi::scheduler
