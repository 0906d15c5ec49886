#include "files/relocate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<void, int> copy_file(int from_dir, const std::string& name, int to_dir, const std::string& to_name,
                                   mode_t mode) {
  UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  UniqueFd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out) return std::unexpected(errno);
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno);
      done += w;
    }
  }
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
  if (!S_ISDIR(st.st_mode)) return copy_file(from_dir, name, to_dir, to_name, st.st_mode);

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
