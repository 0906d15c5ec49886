/*
 * Builds the shared file state from the application-data folder, and ends its watches and a
 * window's exports on request.
 */
#include "files/file_access_state.h"

#include <system_error>

#include "base/async.h"

namespace zorvi::files {

std::shared_ptr<FileAccessState> load_file_access_state(const std::filesystem::path& app_data_dir,
                                                        ProtectedFolders protected_folders) {
  auto store_path = app_data_dir / kGrantStoreFileName;
  // Loaded before the next statement moves `store_path` and `protected_folders` into the state.
  auto store = load_grant_store(store_path, protected_folders);
  return std::make_shared<FileAccessState>(std::move(store), std::move(store_path), app_data_dir / kTrashFolderName,
                                           std::move(protected_folders));
}

void cancel_all_file_watches(FileAccessState& state) { state.watches().cancel_all(); }

std::future<void> release_window_file_state(FileAccessState& state, std::string_view window_label) {
  auto released = state.exports()->release(window_label);
  // The exports were released on the calling thread; the job owns the released list and does not
  // touch `state`.
  return base::Runtime::global().spawn_blocking([released = std::move(released)] {
    for (const auto& file_export : released) discard_released_export(*file_export);
  });
}

}  // namespace zorvi::files
