#include "scheduler/task_store.h"

#include <system_error>

#include "base/file_util.h"
#include "base/json.h"
#include "base/utf8.h"

namespace zorvi::scheduler {

namespace {

std::optional<std::vector<ScheduledTask>> parse_task_list(const std::string& text) {
  if (!base::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto json = base::parse_strict(text, /*refuse_duplicate_keys=*/false);
  if (!json) return std::nullopt;
  auto tasks = platform::ValueReader<std::vector<ScheduledTask>>::read(*json);
  if (!tasks) return std::nullopt;
  return std::move(*tasks);
}

}  // namespace

std::shared_ptr<TaskStore> load_task_store(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::make_shared<TaskStore>(path, std::vector<ScheduledTask>{});
  if (auto tasks = parse_task_list(*text)) return std::make_shared<TaskStore>(path, std::move(*tasks));
  auto aside = path;
  aside.replace_extension(".json.corrupt");
  std::error_code ignored;
  std::filesystem::rename(path, aside, ignored);
  return std::make_shared<TaskStore>(path, std::vector<ScheduledTask>{});
}

}  // namespace zorvi::scheduler
