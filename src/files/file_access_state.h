#pragma once
// Everything the file commands share: the folder grants behind their lock, the limit on file
// commands running at once, the running folder watches, the pending file exports and the
// application's own folders that no grant may reach.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async_rwlock.h"
#include "base/semaphore.h"
#include "files/file_export.h"
#include "files/grant_store.h"
#include "files/watch_registry.h"

namespace zorvi::files {

inline constexpr std::string_view kTrashFolderName = "app-file-trash";

// The grant list and its lock, held by shared handle so that a worker thread can keep both.
struct GrantList {
  explicit GrantList(GrantStore s) : store(std::move(s)) {}
  base::AsyncRwLock lock;
  GrantStore store;  // read under a shared hold, changed only under the write lock
};

class FileAccessState {
 public:
  static constexpr std::size_t kMaxFileCommands = 16;

  FileAccessState(GrantStore store, std::filesystem::path grant_store_path, std::filesystem::path trash_dir,
                  ProtectedFolders protected_folders)
      : grants_(std::make_shared<GrantList>(std::move(store))),
        grant_store_path_(std::move(grant_store_path)),
        trash_dir_(std::move(trash_dir)),
        protected_(std::move(protected_folders)) {}

  const std::shared_ptr<GrantList>& grants() const { return grants_; }
  const std::filesystem::path& grant_store_path() const { return grant_store_path_; }
  const std::filesystem::path& trash_dir() const { return trash_dir_; }
  const ProtectedFolders& protected_folders() const { return protected_; }

  base::AsyncSemaphore& command_permits() { return permits_; }
  WatchRegistry& watches() { return watches_; }
  std::atomic<std::uint64_t>& watch_sequence() { return watch_sequence_; }

  const std::shared_ptr<FileExportRegistry>& exports() const { return exports_; }

 private:
  std::shared_ptr<GrantList> grants_;
  std::filesystem::path grant_store_path_;
  std::filesystem::path trash_dir_;
  ProtectedFolders protected_;
  base::AsyncSemaphore permits_{kMaxFileCommands};
  WatchRegistry watches_;
  std::atomic<std::uint64_t> watch_sequence_{0};
  std::shared_ptr<FileExportRegistry> exports_ = std::make_shared<FileExportRegistry>();
};

// The state for the application-data folder: the grants still standing from
// app-file-grants.v1.json there, the trash in app-file-trash there (not created here). Never fails.
std::shared_ptr<FileAccessState> load_file_access_state(const std::filesystem::path& app_data_dir,
                                                        ProtectedFolders protected_folders = {});

// Cancels every running folder watch and empties the registry, without waiting.
void cancel_all_file_watches(FileAccessState& state);

// A reloaded or closed window: its export generation goes up by one and its pending exports are
// dropped; their temporary files are deleted on the blocking pool. The handle may be dropped.
std::future<void> release_window_file_state(FileAccessState& state, std::string_view window_label);

}  // namespace zorvi::files
