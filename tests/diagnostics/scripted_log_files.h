#pragma once
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/log_files.h"

namespace zorvi::diag::testing {

namespace fs = std::filesystem;

// The real file system, with renames and opens that fail on request and writes that can stall.
class ScriptedLogFiles final : public LogFiles {
 public:
  std::function<bool(const fs::path& from, const fs::path& to)> fail_rename;
  int failing_opens = 0;
  std::vector<std::string> renames;  // "zorvi.log.1>zorvi.log.2"
  int opens = 0;

  // Stalling: writes block until release() while `stall` is set.
  bool stall = false;
  bool in_write = false;
  std::mutex mutex;
  std::condition_variable changed;

  void wait_until_in_write() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_write; });
  }
  void release() {
    std::lock_guard lock(mutex);
    stall = false;
    changed.notify_all();
  }

  std::expected<std::unique_ptr<LogFile>, std::string> open(const fs::path& path, Mode mode) override {
    ++opens;
    if (failing_opens > 0) {
      --failing_opens;
      return std::unexpected(std::string("Permission denied"));
    }
    auto file = system_log_files().open(path, mode);
    if (!file) return file;
    return std::make_unique<StallingFile>(*this, std::move(*file));
  }
  bool remove(const fs::path& path) override { return system_log_files().remove(path); }
  bool rename(const fs::path& from, const fs::path& to) override {
    renames.push_back(from.filename().string() + ">" + to.filename().string());
    if (fail_rename && fail_rename(from, to)) return false;
    return system_log_files().rename(from, to);
  }
  bool exists(const fs::path& path) override { return system_log_files().exists(path); }

 private:
  class StallingFile final : public LogFile {
   public:
    StallingFile(ScriptedLogFiles& owner, std::unique_ptr<LogFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    bool write(std::string_view data) override {
      {
        std::unique_lock lock(owner_.mutex);
        owner_.in_write = true;
        owner_.changed.notify_all();
        owner_.changed.wait(lock, [&] { return !owner_.stall; });
      }
      return inner_->write(data);
    }
    bool sync() override { return inner_->sync(); }
    std::optional<std::uint64_t> length() override { return inner_->length(); }

   private:
    ScriptedLogFiles& owner_;
    std::unique_ptr<LogFile> inner_;
  };
};

}  // namespace zorvi::diag::testing
