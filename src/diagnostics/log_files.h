#pragma once
// The file operations of the native log's writer, behind an interface so that failing
// renames and opens can be tried.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::diag {

class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes all of `data`; false when any of it could not be written.
  virtual bool write(std::string_view data) = 0;
  virtual bool sync() = 0;
  virtual std::optional<std::uint64_t> length() = 0;
};

class LogFiles {
 public:
  enum class Mode { Append, Truncate };
  virtual ~LogFiles() = default;
  // Creates the file when it is missing. The error is the system's text.
  virtual std::expected<std::unique_ptr<LogFile>, std::string> open(const std::filesystem::path& path,
                                                                    Mode mode) = 0;
  virtual bool remove(const std::filesystem::path& path) = 0;
  // Replaces `to` when it exists.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
};

// The real file system.
LogFiles& system_log_files();

}  // namespace zorvi::diag
