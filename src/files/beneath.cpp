/*
 * Opens items below a folder descriptor and reads their attributes. An open goes to openat2 first
 * and falls back to a walk with one openat per component, where each folder's descriptor is the
 * base for the next name. Opening a parent splits off the last name and sends the rest down the
 * same path. Failures come back as errno values, and descriptors are owned by UniqueFd, so early
 * returns close them.
 */
#include "files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "files/path_text.h"

namespace zorvi::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Kernels without openat2 (or sandboxes that forbid it) get the same rules one component at a time.
std::atomic<bool> openat2_missing{false};

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_components(int root_fd, std::string_view relative, int flags) {
  auto names = path_components(relative);
  if (names.empty()) {
    // A fresh open, not a duplicate of root_fd, so that the caller's flags apply.
    int fd = ::openat(root_fd, ".", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  UniqueFd current;
  int at = root_fd;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // EXDEV is also what openat2 reports for a path that leaves the root.
    if (names[i] == "..") return std::unexpected(EXDEV);
    std::string name(names[i]);
    bool last = i + 1 == names.size();
    // Folders on the way are opened with O_PATH, which needs no read permission on them; the
    // caller's flags apply to the last name only.
    int f = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
    int fd = ::openat(at, name.c_str(), f | O_CLOEXEC);
    if (fd < 0) {
      // O_PATH|O_NOFOLLOW opens the link itself; a link in the path must fail as openat2 does.
      return std::unexpected(errno);
    }
    UniqueFd next(fd);
    // Without O_PATH, O_NOFOLLOW has already made openat fail on a link. A caller that passes both
    // flags gets the link itself, as with openat2.
    if (last && (flags & O_PATH) && (flags & O_NOFOLLOW) == 0) {
      struct stat st{};
      if (::fstat(next.get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    }
    // The move closes the previous folder, no longer needed once the next is open. root_fd is held
    // only as a number in at and stays open.
    current = std::move(next);
    at = current.get();
  }
  return current;
}

std::expected<UniqueFd, int> open_beneath(int root_fd, std::string_view relative, int flags) {
  // The kernel rejects an empty path with ENOENT, so the folder itself is asked for as ".".
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int error = 0;
    // The kernel gives up with EAGAIN when a rename raced the walk; the walk is simply retried.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      error = errno;
      if (error != EAGAIN && error != EINTR) break;
    }
    // ENOSYS is remembered for the whole process, while EPERM falls back for this call only and
    // the next one tries openat2 again. EAGAIN left after eight attempts is returned to the
    // caller.
    if (error != ENOSYS && error != EPERM) return std::unexpected(error);
    if (error == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_components(root_fd, rel, flags);
}

std::expected<ParentHandle, int> open_parent_beneath(int root_fd, std::string_view relative) {
  auto names = path_components(relative);
  if (names.empty()) {
    auto dir = open_beneath(root_fd, "", O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return ParentHandle{std::move(*dir), {}};
  }
  std::string name(names.back());
  names.pop_back();
  // For "a/b/c.txt" the parent is "a/b" and the name "c.txt"; for "c.txt" alone the parent is
  // empty, which opens the root.
  std::string parent = names.empty() ? std::string() : join_components(names).substr(1);
  auto dir = open_beneath(root_fd, parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return ParentHandle{std::move(*dir), std::move(name)};
}

namespace {
EntryAttributes from_statx(const struct statx& sx) {
  EntryAttributes a;
  a.mode = sx.stx_mode;
  a.size = sx.stx_size;
  // tv_nsec counts forward even before 1970: -1 s and 500,000,000 ns give -500,000,000.
  a.modified_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  // The mask tells which fields were filled in; without this bit created_ns stays empty instead of
  // reading as 1970.
  if (sx.stx_mask & STATX_BTIME)
    a.created_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  return a;
}
}  // namespace

std::expected<EntryAttributes, int> entry_attributes_at(int dirfd, const char* name, bool follow) {
  struct statx sx{};
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return std::unexpected(errno);
  return from_statx(sx);
}

std::expected<EntryAttributes, int> entry_attributes_of(int fd) {
  struct statx sx{};
  // The empty path with AT_EMPTY_PATH describes the open descriptor itself, so no name is looked
  // up again and a rename in between does not matter.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return std::unexpected(errno);
  return from_statx(sx);
}

}  // namespace zorvi::files
