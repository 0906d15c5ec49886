#include "base/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/async.h"
#include "base/crypto.h"
#include "base/strcat.h"

namespace zorvi::base {
namespace fs = std::filesystem;
namespace {

// Random names collide only by accident; a few fresh draws settle any that does.
constexpr int kNameAttempts = 16;

int sync_fd(const ReplaceOptions& options, int fd) {
  if (options.sync != nullptr) return options.sync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
  return ::fsync(fd) == 0 ? 0 : errno;
}

fs::path folder_part(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Below this a replaced file is freed in a few microseconds, less than handing it over costs.
constexpr off_t kReleaseAsideFrom = 256 * 1024;

// Closes the replaced file's descriptor: off this thread once the rename has made it the file's
// last reference, when it is large and the process runs a runtime; at once otherwise.
void release_replaced(int fd, bool renamed) {
  if (fd < 0) return;
  struct stat st{};
  Runtime* runtime = renamed && ::fstat(fd, &st) == 0 && st.st_size >= kReleaseAsideFrom
                         ? Runtime::global_if_started()
                         : nullptr;
  if (runtime != nullptr) {
    runtime->post_blocking([fd] { ::close(fd); });
    return;
  }
  ::close(fd);
}

std::string temporary_name(const fs::path& target, std::string_view purpose) {
  if (!purpose.empty()) return temporary_sibling_name(purpose);
  return cat(".", target.filename().string(), ".", to_hex(random_bytes(6)), ".tmp");
}

std::string_view action_of(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::Create: return "create";
    case ReplaceStep::SetMode: return "set permissions of";
    case ReplaceStep::Write: return "write";
    case ReplaceStep::Sync: return "sync";
    case ReplaceStep::Replace: return "replace";
  }
  return "replace";
}

}  // namespace

std::string describe(const ReplaceError& failure) {
  return cat("Could not ", action_of(failure.step), " ", failure.path.string(), ": ",
             std::generic_category().message(failure.error));
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A regular file or pipe that takes nothing without saying why is full.
    if (n == 0) return std::unexpected(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string temporary_sibling_name(std::string_view purpose) { return cat(".", purpose, "-", uuid_v4(), ".tmp"); }

std::expected<TemporaryFile, ReplaceError> create_temporary(const fs::path& target, const ReplaceOptions& options) {
  mode_t mode = options.new_file_mode;
  bool kept = false;
  if (options.keep_mode) {
    struct stat existing {};
    if (::fstatat(options.folder, target.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode)) {
      mode = existing.st_mode & 07777;
      kept = true;
    }
  }
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temp = target.parent_path() / temporary_name(target, options.purpose);
    // Never more open than the file it replaces, not even before the bits are set exactly.
    fd = ::openat(options.folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(ReplaceError{ReplaceStep::Create, errno, temp});
  // open() applied the umask; a kept mode is restored exactly.
  if (kept && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlinkat(options.folder, temp.c_str(), 0);
    return std::unexpected(ReplaceError{ReplaceStep::SetMode, err, temp});
  }
  return TemporaryFile{fd, std::move(temp)};
}

std::expected<void, ReplaceError> commit_temporary(const TemporaryFile& temporary, const fs::path& target,
                                                   const ReplaceOptions& options, const ReplaceMove& move) {
  if (int err = sync_fd(options, temporary.fd); err != 0)
    return std::unexpected(ReplaceError{ReplaceStep::Sync, err, temporary.path});
  // Both names are taken inside their folder's descriptor, so a move that makes several renames
  // (a backup first) builds its names from the file names alone.
  int dir = ::openat(options.folder, folder_part(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(ReplaceError{ReplaceStep::Replace, errno, target});
  std::string from = temporary.path.filename().string();
  std::string to = target.filename().string();
  // The rename takes the replaced file's last name, and the kernel frees its pages and blocks
  // there and then: most of a millisecond for a megabyte, on the caller's thread. Held open, the
  // file is freed by the last close instead, which a blocking thread makes.
  const int replaced = move ? -1 : ::openat(dir, to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int err = move ? move(dir, from.c_str(), to.c_str())
                 : (::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno);
  release_replaced(replaced, err == 0);
  // The new content is in place once the rename is; a folder that cannot be synced (some file
  // systems refuse) only weakens durability across a power cut, so it is not a failed write.
  if (err == 0 && options.sync_folder) (void)sync_fd(options, dir);
  ::close(dir);
  if (err != 0) return std::unexpected(ReplaceError{ReplaceStep::Replace, err, target});
  return {};
}

std::expected<void, ReplaceError> replace_file(const fs::path& target, std::string_view bytes,
                                               const ReplaceOptions& options) {
  auto temporary = create_temporary(target, options);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto fail = [&](ReplaceError failure) -> std::expected<void, ReplaceError> {
    ::close(temporary->fd);
    ::unlinkat(options.folder, temporary->path.c_str(), 0);
    return std::unexpected(std::move(failure));
  };
  if (auto written = write_all(temporary->fd, bytes); !written)
    return fail(ReplaceError{ReplaceStep::Write, written.error(), temporary->path});
  if (auto committed = commit_temporary(*temporary, target, options); !committed)
    return fail(std::move(committed.error()));
  // The content reached the disk with the sync before the rename; closing adds nothing to report.
  ::close(temporary->fd);
  return {};
}

}  // namespace zorvi::base
