#pragma once
// The shared state behind the front end's spill commands. This platform offers no durable spill
// storage, so the store keeps no data and never creates its folder; what it does keep is the
// main page's generation, which tells a call that the page it came from has gone since.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace zorvi::frontdata {

// A mutex that breaks for good when code fails (throws) while holding it, so that later holders
// do not trust what the failed holder may have left half done.
class StoreLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // A holder before this one failed while it held the lock.
    bool broken() const { return broken_; }

   private:
    friend class StoreLock;
    explicit Guard(StoreLock& owner);
    StoreLock& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
    bool broken_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // under mutex_
};

// What the store lock guards.
struct InactiveStoreBody {
  explicit InactiveStoreBody(std::filesystem::path root) : root_dir(std::move(root)) {}
  StoreLock lock;
  // This run's own folder: <local data>/inactive-memory/<uuid>. Never created here.
  const std::filesystem::path root_dir;
};

class InactiveStore {
 public:
  explicit InactiveStore(std::filesystem::path root_dir)
      : body_(std::make_shared<InactiveStoreBody>(std::move(root_dir))),
        generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  const std::filesystem::path& root_dir() const { return body_->root_dir; }
  StoreLock::Guard lock() { return body_->lock.lock(); }

  // Read and advanced without the lock: the UI thread advances it and must never wait.
  std::uint64_t current_generation() const { return generation_->load(std::memory_order_seq_cst); }
  void advance_generation() { generation_->fetch_add(1, std::memory_order_seq_cst); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation() const { return generation_; }

 private:
  // Both parts are shared, so a call that borrowed them keeps them for as long as it runs.
  std::shared_ptr<InactiveStoreBody> body_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
};

// A store rooted in a fresh random folder name under `local_data_dir`; touches nothing on disk.
std::shared_ptr<InactiveStore> open_inactive_store(const std::filesystem::path& local_data_dir);

// Ends the spill sessions of the main page (a new generation); every other label is ignored.
// Never takes the lock, never waits, touches nothing on disk.
void invalidate_main_spill_sessions(InactiveStore& store, std::string_view window_label);

}  // namespace zorvi::frontdata
