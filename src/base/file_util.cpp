#include "base/file_util.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/file_replace.h"
#include "base/strcat.h"

namespace zorvi::base {
namespace fs = std::filesystem;
namespace {

std::string describe(std::string_view action, const fs::path& path, int err) {
  return cat("Could not ", action, " ", path.string(), ": ", std::generic_category().message(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opened without blocking, so a FIFO put in a file's place cannot stall the reader; only regular
// files are read, and never past `max_bytes` (a link to /dev/zero, a file that keeps growing).
template <class Out>
std::expected<Out, int> read_all(const fs::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  // Read straight into the result; the size is a hint only (the file may grow or shrink meanwhile,
  // and files under /proc report 0), so the buffer grows while reads keep filling it.
  Out out;
  // One byte past the limit is room enough to see that a file is too long.
  const std::size_t room = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  out.resize(std::max<std::size_t>(1, std::min(capacity, room)));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return std::unexpected(EFBIG);
      out.resize(std::min(out.size() * 2, room));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return std::unexpected(EFBIG);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<void, std::string> atomic_replace(const fs::path& path, std::string_view bytes) {
  if (auto replaced = replace_file(path, bytes); !replaced) return std::unexpected(describe(replaced.error()));
  return {};
}

std::expected<void, std::string> atomic_replace(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return atomic_replace(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto r = read_all<std::string>(path, max_bytes);
  if (!r) return std::unexpected(describe("read", path, r.error()));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  auto r = read_all<std::vector<std::uint8_t>>(path, max_bytes);
  if (!r) return std::unexpected(describe("read", path, r.error()));
  return std::move(*r);
}

std::expected<std::optional<std::string>, std::string> read_file_if_exists(const fs::path& path,
                                                                          std::size_t max_bytes) {
  auto r = read_all<std::string>(path, max_bytes);
  if (!r) {
    if (r.error() == ENOENT) return std::optional<std::string>{};
    return std::unexpected(describe("read", path, r.error()));
  }
  return std::optional<std::string>(std::move(*r));
}

std::expected<void, std::string> ensure_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(cat("Could not create folder ", path.string(), ": ", ec.message()));
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(cat("Could not create folder ", path.string(), ": ", std::generic_category().message(ENOTDIR)));
  }
  return {};
}

std::expected<std::string, int> canonical_existing(const std::string& path) {
  // The kernel's own name for what the path reaches: three system calls, where resolving it one
  // component at a time takes one for each.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[PATH_MAX];
  ssize_t n = ::readlink(link, name, sizeof name);
  ::close(fd);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof name && name[0] == '/') {
    std::string_view resolved(name, static_cast<std::size_t>(n));
    if (!resolved.ends_with(" (deleted)")) return std::string(resolved);
  }
  // No /proc, or a name that is no plain path (gone meanwhile): the C library's resolution.
  std::unique_ptr<char, decltype(&std::free)> walked(::realpath(path.c_str(), nullptr), &std::free);
  if (!walked) return std::unexpected(errno);
  return std::string(walked.get());
}

}  // namespace zorvi::base
