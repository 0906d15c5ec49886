#pragma once
// The writer thread's side of the native log: appends lines to zorvi.log and rotates it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/line_queue.h"
#include "diagnostics/log_files.h"

namespace zorvi::diag {

inline constexpr std::string_view kLogFileName = "zorvi.log";
inline constexpr std::uint64_t kLogMaxBytes = 4194304;  // 4 MiB, the line feed included
inline constexpr int kLogKeepFiles = 5;                  // zorvi.log and the copies .1 to .4

class NativeLogWriter {
 public:
  NativeLogWriter(std::filesystem::path log_dir, LogFiles& files);

  // Opens zorvi.log for appending; the error names the file and the system's reason.
  bool open(std::string* error);
  // Cuts, rotates when the line would not fit, and appends the line with its line feed.
  void write_line(std::string_view line);

  std::uint64_t size() const { return size_; }
  bool has_file() const { return file_ != nullptr; }
  std::filesystem::path current_path() const;

 private:
  std::filesystem::path copy_path(int n) const;
  void rotate();
  void reopen();

  std::filesystem::path log_dir_;
  LogFiles& files_;
  std::unique_ptr<LogFile> file_;
  std::uint64_t size_ = 0;
  // After a failed open only the open is retried, with this mode; after a failed rename of the
  // current file the copies have already moved up and only that rename is retried.
  std::optional<LogFiles::Mode> open_pending_;
  bool rename_pending_ = false;
};

// The longest prefix of `line` at a character boundary that leaves room for the line feed.
std::string_view cut_log_line(std::string_view line);

// The body of the thread "native-log". Ends when every sender is gone, or at once when the
// file cannot be opened, after saying so on standard error.
void run_native_log_writer(const std::filesystem::path& log_dir, LineReceiver receiver,
                           LogFiles& files = system_log_files());

}  // namespace zorvi::diag
