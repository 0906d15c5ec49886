#pragma once
// Everything the file commands share: the folder grants, the directory watches, the pending file
// exports, the restorable trash and the limit on file commands running at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::files {

struct FileGrant {
  std::string id;  // a UUID
  std::filesystem::path path;  // canonical
  bool writable = false;
};

struct DirectoryWatch {
  std::function<void()> cancel;  // signals the watch to wind down; does not wait
};

struct PendingExport {
  std::string window_label;
  std::uint64_t generation = 0;  // the label's export generation when it began
  std::filesystem::path temp_file;
};

class FileAccessState {
 public:
  static constexpr std::ptrdiff_t kMaxFileCommands = 16;
  static constexpr std::size_t kMaxGrants = 128;

  FileAccessState(std::vector<FileGrant> grants, std::filesystem::path trash_dir)
      : grants_(std::move(grants)), trash_dir_(std::move(trash_dir)) {}

  std::shared_mutex& grants_lock() { return grants_lock_; }
  std::vector<FileGrant>& grants() { return grants_; }  // under grants_lock()

  std::mutex& watches_lock() { return watches_lock_; }
  std::map<std::string, DirectoryWatch>& watches() { return watches_; }  // under watches_lock()

  std::mutex& exports_lock() { return exports_lock_; }
  std::map<std::string, PendingExport>& exports() { return exports_; }  // by export handle, under exports_lock()
  std::map<std::string, std::uint64_t, std::less<>>& export_generations() { return export_generations_; }  // by label

  const std::filesystem::path& trash_dir() const { return trash_dir_; }
  std::counting_semaphore<kMaxFileCommands>& command_permits() { return permits_; }

 private:
  std::shared_mutex grants_lock_;
  std::vector<FileGrant> grants_;
  std::mutex watches_lock_;
  std::map<std::string, DirectoryWatch> watches_;
  std::mutex exports_lock_;
  std::map<std::string, PendingExport> exports_;
  std::map<std::string, std::uint64_t, std::less<>> export_generations_;
  std::filesystem::path trash_dir_;
  std::counting_semaphore<kMaxFileCommands> permits_{kMaxFileCommands};
};

// The state for the application-data folder: trash in app-file-trash there. Creates nothing on
// disk and never fails. The stored grants are not loaded in this build yet: it starts with none.
std::shared_ptr<FileAccessState> load_file_access_state(const std::filesystem::path& app_data_dir);

// Signals every directory watch to stop and empties the registry, without waiting.
void cancel_all_file_watches(FileAccessState& state);

// A reloaded or closed window: its export generation goes up by one and its pending exports are
// dropped; their temporary files are deleted on the blocking pool. The handle may be dropped.
std::future<void> release_window_file_state(FileAccessState& state, std::string_view window_label);

}  // namespace zorvi::files
