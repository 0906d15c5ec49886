#include "files/file_access_state.h"

#include <system_error>

#include "base/async.h"

namespace zorvi::files {

std::shared_ptr<FileAccessState> load_file_access_state(const std::filesystem::path& app_data_dir,
                                                        ProtectedFolders protected_folders) {
  auto store_path = app_data_dir / kGrantStoreFileName;
  auto store = load_grant_store(store_path, protected_folders);
  return std::make_shared<FileAccessState>(std::move(store), std::move(store_path), app_data_dir / kTrashFolderName,
                                           std::move(protected_folders));
}

void cancel_all_file_watches(FileAccessState& state) { state.watches().cancel_all(); }

std::future<void> release_window_file_state(FileAccessState& state, std::string_view window_label) {
  std::vector<std::filesystem::path> temp_files;
  {
    std::lock_guard guard(state.exports_lock());
    auto& generations = state.export_generations();
    auto it = generations.find(window_label);
    if (it == generations.end()) it = generations.emplace(std::string(window_label), 0).first;
    ++it->second;
    auto& exports = state.exports();
    for (auto e = exports.begin(); e != exports.end();) {
      if (e->second.window_label == window_label) {
        temp_files.push_back(std::move(e->second.temp_file));
        e = exports.erase(e);
      } else {
        ++e;
      }
    }
  }
  return base::Runtime::global().spawn_blocking([files = std::move(temp_files)] {
    for (const auto& file : files) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  });
}

}  // namespace zorvi::files
