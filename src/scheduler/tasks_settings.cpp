#include "scheduler/tasks_settings.h"

#include "base/file_util.h"
#include "base/utf8.h"
#include "scheduler/stored_json.h"

namespace zorvi::scheduler {

namespace jr = platform::json_reader;

platform::ReadResult<TasksSettings> TasksSettings::read_json(const platform::Json& value) {
  TasksSettings out;
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(jr::invalid_length(0, "struct TasksSettings with 1 element"));
    if (value.size() > 1) return std::unexpected(jr::invalid_length(value.size(), "fewer elements in array"));
    if (!value[0].is_boolean()) return std::unexpected(jr::invalid_type(value[0], "a boolean"));
    out.launch_at_login = value[0].get<bool>();
    return out;
  }
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct TasksSettings"));
  bool seen = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "launchAtLogin") continue;
    if (seen) return std::unexpected(std::string("duplicate field `launchAtLogin`"));
    seen = true;
    if (!it.value().is_boolean()) return std::unexpected(jr::invalid_type(it.value(), "a boolean"));
    out.launch_at_login = it.value().get<bool>();
  }
  if (!seen) return std::unexpected(jr::missing_field("launchAtLogin"));
  return out;
}

platform::Json TasksSettings::to_json() const { return platform::Json{{"launchAtLogin", launch_at_login}}; }

std::string write_tasks_settings_file(const TasksSettings& settings) {
  return settings.launch_at_login ? "{\n  \"launchAtLogin\": true\n}" : "{\n  \"launchAtLogin\": false\n}";
}

std::shared_ptr<TasksSettingsStore> load_tasks_settings(const std::filesystem::path& path) {
  TasksSettings settings;
  if (auto text = base::read_file_if_exists(path); text && *text && base::is_valid_utf8(**text)) {
    if (auto json = parse_stored_json(**text)) {
      if (auto read = TasksSettings::read_json(*json)) settings = *read;
    }
  }
  return std::make_shared<TasksSettingsStore>(path, settings);
}

std::expected<void, std::string> save_tasks_settings(const std::filesystem::path& path, const TasksSettings& settings) {
  if (auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = base::ensure_directories(folder); !made) return made;
  }
  return base::atomic_replace(path, write_tasks_settings_file(settings));
}

}  // namespace zorvi::scheduler
