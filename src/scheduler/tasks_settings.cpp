/*
 * Turns the launch-at-login setting into JSON and back, for the settings file and for values that
 * arrive as JSON. Both kinds of input end in read_stored, which decides what shapes are accepted.
 * Loading wraps the result in a store that carries the file's path along; saving takes plain
 * settings and does not touch a store.
 */
#include "scheduler/tasks_settings.h"

#include "base/file_util.h"
#include "base/utf8.h"
#include "scheduler/stored_readers.h"

namespace zorvi::scheduler {

namespace jr = platform::json_reader;

platform::ReadResult<TasksSettings> TasksSettings::read_stored(StoredValue value) {
  TasksSettings out;
  // The array form is positional: [true] reads as launchAtLogin true, while [] and [true, false]
  // are refused by length before any element is read.
  if (value.is_array()) {
    if (value.size() == 0) return std::unexpected(jr::invalid_length(0, "struct TasksSettings with 1 element"));
    if (value.size() > 1) return std::unexpected(jr::invalid_length(value.size(), "fewer elements in array"));
    if (auto e = stored::read(value.first(), out.launch_at_login)) return std::unexpected(std::move(*e));
    return out;
  }
  if (!value.is_object()) return std::unexpected(stored::invalid_type(value, "struct TasksSettings"));
  bool seen = false;
  for (StoredValue member = value.first(); member.valid(); member = member.next()) {
    if (member.key() != "launchAtLogin") continue;
    // A repeat is refused even when both values agree, and before the second one is read.
    if (seen) return std::unexpected(stored::duplicate_field("launchAtLogin"));
    seen = true;
    if (auto e = stored::read(member, out.launch_at_login)) return std::unexpected(std::move(*e));
  }
  if (!seen) return std::unexpected(jr::missing_field("launchAtLogin"));
  return out;
}

platform::ReadResult<TasksSettings> TasksSettings::read_json(const platform::OrderedJson& value) {
  auto doc = StoredDocument::from_json(value);
  return read_stored(doc.root());
}

platform::OrderedJson TasksSettings::to_json() const { return platform::OrderedJson{{"launchAtLogin", launch_at_login}}; }

std::string write_tasks_settings_file(const TasksSettings& settings) {
  return settings.launch_at_login ? "{\n  \"launchAtLogin\": true\n}" : "{\n  \"launchAtLogin\": false\n}";
}

std::shared_ptr<TasksSettingsStore> load_tasks_settings(const std::filesystem::path& path) {
  TasksSettings settings;
  if (auto text = base::read_file_if_exists(path, base::kSettingsFileLimit); text && *text) {
    if (auto doc = StoredDocument::parse(**text)) {
      // Assigned only after a complete read, so a failed one leaves the default in place.
      if (auto read = TasksSettings::read_stored(doc->root())) settings = *read;
    }
  }
  return std::make_shared<TasksSettingsStore>(path, settings);
}

std::expected<void, std::string> save_tasks_settings(const std::filesystem::path& path, const TasksSettings& settings) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = base::ensure_directories(folder); !made) return made;
  }
  return base::atomic_replace(path, write_tasks_settings_file(settings));
}

}  // namespace zorvi::scheduler
