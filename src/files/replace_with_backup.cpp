/*
 * Swaps a finished temporary file in for an existing one by renames, with a way back if the second
 * rename fails. replace_with_backup opens the two parent folders and hands their descriptors to
 * replace_with_backup_at, which does the work; backup_move wraps the same call for a commit step
 * that expects a plain errno. All changes to names go through the ReplaceSteps passed in.
 */
#include "files/replace_with_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "files/beneath.h"

namespace zorvi::files {

const ReplaceSteps& system_replace_steps() {
  static const ReplaceSteps steps{
      [](int dirfd, const char* name) {
        struct stat st{};
        return ::fstatat(dirfd, name, &st, 0) == 0 ? 0 : errno;
      },
      [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
      },
      [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno; },
  };
  return steps;
}

std::string backup_name(std::string_view file_name, std::string_view uuid) {
  auto dot = file_name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension, so ".env" is kept whole. Only the
  // last extension goes: "a.tar.gz" gives the stem "a.tar".
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  std::string out(stem);
  out += ".zorvi-backup-";
  out += uuid;
  return out;
}

// The returned function keeps a reference to `steps`, which must outlive it; the default lives as
// long as the program.
base::ReplaceMove backup_move(const ReplaceSteps& steps) {
  return [&steps](int folder, const char* temporary, const char* target) {
    auto swapped = replace_with_backup_at(folder, temporary, folder, target, steps);
    return swapped ? 0 : swapped.error().value();
  };
}

namespace {
std::error_code as_error(int e) { return std::error_code(e, std::generic_category()); }
}  // namespace

std::expected<void, std::error_code> replace_with_backup_at(int temp_dir, const std::string& temp_name, int dest_dir,
                                                            const std::string& dest_name, const ReplaceSteps& steps) {
  // A destination that cannot be examined (absent, a dangling link) is simply taken.
  if (steps.probe(dest_dir, dest_name.c_str()) != 0) {
    if (int e = steps.rename(temp_dir, temp_name.c_str(), dest_dir, dest_name.c_str())) return std::unexpected(as_error(e));
    return {};
  }
  std::string backup = backup_name(dest_name, base::uuid_v4());
  // Nothing has changed if this fails: the old file still has its name. The fresh uuid matters
  // because the system rename would replace an existing backup of the same name.
  if (int e = steps.rename(dest_dir, dest_name.c_str(), dest_dir, backup.c_str())) return std::unexpected(as_error(e));
  // Between the two renames the destination name is absent. If this one fails, the backup is
  // renamed back and the first error is reported, whatever the way back answers.
  if (int e = steps.rename(temp_dir, temp_name.c_str(), dest_dir, dest_name.c_str())) {
    (void)steps.rename(dest_dir, backup.c_str(), dest_dir, dest_name.c_str());
    return std::unexpected(as_error(e));
  }
  (void)steps.remove(dest_dir, backup.c_str());
  // The renames reach the disk with the folder.
  ::fsync(dest_dir);
  // Success even when the backup could not be removed: the new content is in place by then, and
  // the old file merely stays beside it.
  return {};
}

std::expected<void, std::error_code> replace_with_backup(const std::filesystem::path& temp,
                                                         const std::filesystem::path& destination,
                                                         const ReplaceSteps& steps) {
  auto open_dir = [](const std::filesystem::path& p) {
    // A bare name such as "a.txt" has no parent path and is taken in the current folder.
    std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    return UniqueFd(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  UniqueFd temp_dir = open_dir(temp);
  UniqueFd dest_dir = open_dir(destination);
  if (!temp_dir || !dest_dir) return std::unexpected(as_error(errno ? errno : ENOENT));
  return replace_with_backup_at(temp_dir.get(), temp.filename().string(), dest_dir.get(),
                                destination.filename().string(), steps);
}

}  // namespace zorvi::files
