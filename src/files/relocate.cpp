#include "files/relocate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/beneath.h"
#include "files/replace_with_backup.h"

namespace zorvi::files {

const RenameSteps& system_rename_steps() {
  static const RenameSteps steps{[](int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
  }};
  return steps;
}

namespace {

bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  for (std::size_t done = 0; done < size;) {
    ssize_t w = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Copies the bytes of [from, to) at the same offsets; `to` < 0 reads to the end of the file.
std::expected<void, int> copy_range(int in, int out, off_t from, off_t to) {
  char buffer[65536];
  for (off_t at = from; to < 0 || at < to;) {
    std::size_t want = sizeof buffer;
    if (to >= 0) want = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(sizeof buffer)));
    ssize_t n = ::pread(in, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (!write_all_at(out, buffer, static_cast<std::size_t>(n), at)) return std::unexpected(errno ? errno : EIO);
    at += n;
  }
  return {};
}

// Only the file's data is copied: its holes stay holes, so a sparse file takes no more room in
// the copy than in the original.
std::expected<void, int> copy_file(int from_dir, const std::string& name, int to_dir, const std::string& to_name,
                                   mode_t mode) {
  UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  // What was judged by name must still be a regular file once opened.
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ENOTSUP);
  UniqueFd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out) return std::unexpected(errno);
  off_t at = 0;
  while (true) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // A file system that cannot tell holes: every byte is data.
      if (auto copied = copy_range(in.get(), out.get(), at, -1); !copied) return copied;
      break;
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return std::unexpected(errno);
    if (auto copied = copy_range(in.get(), out.get(), data, hole); !copied) return copied;
    at = hole;
  }
  // The length, trailing hole included, is the length the source has now.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  struct stat written{};
  if (::fstat(out.get(), &written) != 0) return std::unexpected(errno);
  if (written.st_size < st.st_size && ::ftruncate(out.get(), st.st_size) != 0) return std::unexpected(errno);
  // The umask may have narrowed the mode at creation.
  ::fchmod(out.get(), mode & 07777);
  if (::fsync(out.get()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<void, int> copy_item_tree(int from_dir, const std::string& name, int to_dir, const std::string& to_name) {
  struct stat st{};
  if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ENOTSUP);
  // A device, FIFO or socket has no bytes to carry over: reading one may never end (a twin of
  // /dev/zero) or make an empty file of it.
  if (S_ISREG(st.st_mode)) return copy_file(from_dir, name, to_dir, to_name, st.st_mode);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTSUP);
  if (::mkdirat(to_dir, to_name.c_str(), 0700) != 0) return std::unexpected(errno);
  UniqueFd source(::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(errno);
  UniqueFd target(::openat(to_dir, to_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return std::unexpected(errno);
  int listing_fd = ::dup(source.get());
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (!listing) {
    int e = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return std::unexpected(e);
  }
  std::expected<void, int> outcome;
  while (true) {
    errno = 0;
    auto* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) outcome = std::unexpected(errno);
      break;
    }
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    outcome = copy_item_tree(source.get(), child, target.get(), child);
    if (!outcome) break;
  }
  ::closedir(listing);
  if (outcome) ::fchmod(target.get(), st.st_mode & 07777);
  return outcome;
}

void remove_item_tree(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* listing = ::fdopendir(fd)) {
      std::vector<std::string> children;
      while (auto* entry = ::readdir(listing)) {
        std::string child = entry->d_name;
        if (child != "." && child != "..") children.push_back(std::move(child));
      }
      for (const auto& child : children) remove_item_tree(::dirfd(listing), child);
      ::closedir(listing);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

std::expected<void, int> relocate_path(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       const RenameSteps& steps) {
  int renamed = steps.rename(from_dir, from.c_str(), to_dir, to.c_str());
  if (renamed == 0) return {};
  // Something is in the way: a copy could not be put there either.
  if (renamed == EEXIST) return std::unexpected(renamed);

  std::string temporary = temporary_sibling_name("zorvi-relocate");
  if (auto copied = copy_item_tree(from_dir, from, to_dir, temporary); !copied) {
    remove_item_tree(to_dir, temporary);
    return copied;
  }
  if (int e = steps.rename(to_dir, temporary.c_str(), to_dir, to.c_str())) {
    remove_item_tree(to_dir, temporary);
    return std::unexpected(e);
  }
  ::fsync(to_dir);
  remove_item_tree(from_dir, from);
  return {};
}

}  // namespace zorvi::files
