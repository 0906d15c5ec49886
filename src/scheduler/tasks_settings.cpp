#include "scheduler/tasks_settings.h"

#include "base/file_util.h"
#include "base/json.h"
#include "base/utf8.h"

namespace zorvi::scheduler {

platform::ReadResult<TasksSettings> TasksSettings::read_json(const platform::Json& value) {
  static const auto reader =
      platform::RecordReader<TasksSettings>("TasksSettings").field("launchAtLogin", &TasksSettings::launch_at_login);
  return reader.read(value);
}

platform::Json TasksSettings::to_json() const { return platform::Json{{"launchAtLogin", launch_at_login}}; }

std::shared_ptr<TasksSettingsStore> load_tasks_settings(const std::filesystem::path& path) {
  TasksSettings settings;
  // Nothing but white space may stand around the value, a byte-order mark included.
  if (auto text = base::read_file(path); text && base::is_valid_utf8(*text) && !text->starts_with("\xEF\xBB\xBF")) {
    if (auto json = base::parse_strict(*text, /*refuse_duplicate_keys=*/true)) {
      if (auto read = TasksSettings::read_json(*json)) settings = *read;
    }
  }
  return std::make_shared<TasksSettingsStore>(path, settings);
}

}  // namespace zorvi::scheduler
