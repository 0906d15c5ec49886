#pragma once
// File-descriptor work that cannot be led outside a folder: every open below a granted root is
// resolved by the kernel from the root's descriptor, refusing "..", absolute jumps and links, so
// a link or folder swapped in after a path was checked cannot redirect it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvi::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens `relative` ("" or "." for the folder itself) below `root_fd` with `flags` (O_CLOEXEC is
// added). No component may be a link or "..". errno on failure (ELOOP for a link).
std::expected<UniqueFd, int> open_beneath(int root_fd, std::string_view relative, int flags);

// The same rules one component at a time (openat with O_NOFOLLOW), for kernels without openat2.
std::expected<UniqueFd, int> open_beneath_by_components(int root_fd, std::string_view relative, int flags);

// The folder that holds `relative`, opened below `root_fd`, and the final name in it.
struct ParentHandle {
  UniqueFd directory;
  std::string name;  // empty when `relative` names the root itself
};
std::expected<ParentHandle, int> open_parent_beneath(int root_fd, std::string_view relative);

// The attributes of an item as the listing reports them (statx), without following a link.
struct EntryAttributes {
  std::uint32_t mode = 0;  // st_mode bits
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;              // since the Unix epoch
  std::optional<std::int64_t> created_ns;    // birth time where the file system keeps one
};
std::expected<EntryAttributes, int> entry_attributes_at(int dirfd, const char* name, bool follow);
std::expected<EntryAttributes, int> entry_attributes_of(int fd);

}  // namespace zorvi::files
