#include "diagnostics/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/file_replace.h"

namespace zorvi::diag {
namespace {

class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(int fd) : fd_(fd) {}
  ~PosixLogFile() override { ::close(fd_); }

  bool write(std::string_view data) override { return base::write_all(fd_, data).has_value(); }

  bool sync() override { return ::fsync(fd_) == 0; }

  std::optional<std::uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

class PosixLogFiles final : public LogFiles {
 public:
  std::expected<std::unique_ptr<LogFile>, std::string> open(const std::filesystem::path& path,
                                                            Mode mode) override {
    // Never through a link (our log would land in the file it points to), never waiting on a
    // FIFO, and private to the user: the log holds what the user did.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    if (mode == Mode::Truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(std::string("not a regular file"));
    }
    return std::make_unique<PosixLogFile>(fd);
  }

  bool remove(const std::filesystem::path& path) override { return ::unlink(path.c_str()) == 0; }

  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }

  bool exists(const std::filesystem::path& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

LogFiles& system_log_files() {
  // Never destroyed: the detached writer may still use it while the process exits.
  static PosixLogFiles* files = new PosixLogFiles;
  return *files;
}

}  // namespace zorvi::diag
