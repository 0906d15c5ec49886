/*
 * Writes the bytes to a new file beside the target, syncs it, renames it over the target and then
 * syncs the folder, passing errno values back until the public function turns them into text.
 */
#include "browser/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/crypto.h"
#include "base/strcat.h"

namespace zorvi::browser {

namespace fs = std::filesystem;

namespace {

int replace_file_errno(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The sibling stays in the target's folder because rename cannot cross file systems; notes.txt
  // gives .notes.txt. plus 12 hex digits and .tmp.
  fs::path temp = folder / base::cat(".", path.filename().string(), ".", base::to_hex(base::random_bytes(6)), ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink can overwrite errno.
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the target's name on unwritten data.
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(temp.c_str());
    return synced != 0 ? synced : closed;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  // The rename has already taken effect, so a failed folder sync is not reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  if (int error = replace_file_errno(path, bytes); error != 0) return std::unexpected(std::system_category().message(error));
  return {};
}

}  // namespace zorvi::browser
