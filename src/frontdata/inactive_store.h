#pragma once
// The disk spill store for front-end data that the main page lets go of while it runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvi::frontdata {

struct SpillSession {
  std::uint64_t generation = 0;  // the main page's generation that opened it
  std::filesystem::path folder;
};

class InactiveStore {
 public:
  InactiveStore(std::filesystem::path root, std::shared_ptr<std::atomic<std::uint64_t>> generation)
      : root_(std::move(root)), generation_(std::move(generation)) {}

  const std::filesystem::path& root() const { return root_; }
  // Shared with the store's owner, which bumps it when the main page goes away.
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation() const { return generation_; }

  std::mutex& lock() { return mutex_; }
  std::map<std::string, SpillSession>& sessions() { return sessions_; }  // under lock()

 private:
  std::filesystem::path root_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::mutex mutex_;
  std::map<std::string, SpillSession> sessions_;
};

// Rooted at inactive-memory/<new random UUID> in the local application-data folder; touches no
// file.
std::shared_ptr<InactiveStore> open_inactive_store(const std::filesystem::path& local_data_dir);

// For "main" only: a new generation, and the sessions of older ones pruned on the blocking pool
// (not awaited). Any other label does nothing.
void invalidate_main_spill_sessions(const std::shared_ptr<InactiveStore>& store, std::string_view window_label);

}  // namespace zorvi::frontdata
