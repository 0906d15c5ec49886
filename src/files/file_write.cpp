#include "files/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_replace.h"
#include "base/utf8.h"
#include "files/path_authorization.h"
#include "files/path_text.h"
#include "files/replace_with_backup.h"

namespace zorvi::files {

namespace {

FileResult<void> write_new(int dir, const std::string& name, std::string_view content) {
  // O_NOFOLLOW with O_EXCL: a link at the name, even a dangling one, is something that exists.
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    if (errno == EEXIST) return file_error(code::kAlreadyExists, message::kDestinationExists);
    return file_error(code::kFileIoError, message::kCouldNotCreateFile);
  }
  if (!base::write_all(file.get(), content)) return file_error(code::kFileIoError, message::kCouldNotWriteFile);
  if (::fsync(file.get()) != 0) return file_error(code::kFileIoError, message::kCouldNotFlush);
  return {};
}

FileResult<void> append_to(int dir, const std::string& name, std::string_view content) {
  // Never through a link at the name, and never waiting on a FIFO put there.
  UniqueFd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return file_error(code::kFileIoError, message::kCouldNotOpenAppend);
  // A failed append takes back what part of it was written, so that a retry does not repeat it.
  // When even that fails, the append's own error is still the one to answer.
  auto take_back = [&] {
    if (::ftruncate(file.get(), st.st_size) != 0) return;
  };
  if (!base::write_all(file.get(), content)) {
    take_back();
    return file_error(code::kFileIoError, message::kCouldNotAppend);
  }
  if (::fsync(file.get()) != 0) {
    take_back();
    return file_error(code::kFileIoError, message::kCouldNotFlush);
  }
  return {};
}

FileResult<void> overwrite(int dir, const std::string& name, std::string_view content) {
  struct stat existing{};
  bool exists = ::fstatat(dir, name.c_str(), &existing, 0) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return file_error(code::kNotAFile, message::kDestinationIsDirectory);

  // The replacement keeps the permissions of the file it replaces. Everything is named inside the
  // folder opened beneath the grant.
  const base::ReplaceOptions options{.folder = dir, .purpose = "zorvi-write"};
  auto temp = base::create_temporary(name, options);
  if (!temp)
    return file_error(code::kFileIoError, temp.error().step == base::ReplaceStep::SetMode ? message::kCouldNotWriteTemp
                                                                                          : message::kCouldNotCreateTemp);
  UniqueFd file(temp->fd);
  auto discard = [&] { ::unlinkat(dir, temp->path.c_str(), 0); };
  if (!base::write_all(file.get(), content)) {
    discard();
    return file_error(code::kFileIoError, message::kCouldNotWriteTemp);
  }
  if (auto committed = base::commit_temporary(*temp, name, options, backup_move()); !committed) {
    discard();
    return file_error(code::kFileIoError, committed.error().step == base::ReplaceStep::Sync ? message::kCouldNotWriteTemp
                                                                                            : message::kCouldNotReplace);
  }
  return {};
}

}  // namespace

FileResult<FileJson> files_write(const std::vector<FileGrant>& grants, WriteInput input,
                                 const ProtectedFolders& protected_folders) {
  if (input.content.size() > kMaxWriteBytes) return file_error(code::kFileTooLarge, message::kWriteTooLarge);
  auto authorized = authorize_path(grants, input.path, Access::Write, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  if (authorized->path == "/") return file_error(code::kInvalidPath, message::kDestinationNoParent);
  if (!base::is_valid_utf8(authorized->path)) return file_error(code::kInvalidPath, message::kPathNotText);
  // The folder is opened below the grant's root; the name is then used only inside it.
  auto parent = authorized->open_parent();
  if (!parent) return file_error(code::kParentNotFound, message::kParentMissing);
  if (input.mode != "create" && input.mode != "overwrite" && input.mode != "append")
    return file_error(code::kInvalidMode, message::kInvalidMode);

  int dir = parent->directory.get();
  // An empty name is the granted folder itself: something that exists and is no file.
  const std::string name = parent->name.empty() ? std::string(".") : parent->name;
  FileResult<void> done;
  if (input.mode == "create") {
    done = parent->name.empty() ? file_error(code::kAlreadyExists, message::kDestinationExists)
                                : write_new(dir, name, input.content);
  } else if (input.mode == "append") {
    done = parent->name.empty() ? file_error(code::kFileIoError, message::kCouldNotOpenAppend)
                                : append_to(dir, name, input.content);
  } else {
    done = parent->name.empty() ? file_error(code::kNotAFile, message::kDestinationIsDirectory)
                                : overwrite(dir, name, input.content);
  }
  if (!done) return std::unexpected(std::move(done.error()));

  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return file_error(code::kFileIoError, message::kCouldNotVerifyWrite);
  FileJson out = FileJson::object();
  out["path"] = authorized->path;
  out["sizeBytes"] = static_cast<std::uint64_t>(st.st_size);
  return out;
}

FileResult<FileJson> files_mkdir(const std::vector<FileGrant>& grants, MkdirInput input,
                                 const ProtectedFolders& protected_folders) {
  auto authorized = authorize_path(grants, input.path, Access::Write, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  if (!base::is_valid_utf8(authorized->path)) return file_error(code::kInvalidPath, message::kPathNotText);
  auto failed = [] { return file_error(code::kFileIoError, message::kCouldNotCreateDirectory); };

  if (!input.recursive) {
    auto parent = authorized->open_parent();
    if (!parent || parent->name.empty() || ::mkdirat(parent->directory.get(), parent->name.c_str(), 0777) != 0)
      return failed();
  } else {
    auto root = open_grant_root(*authorized->grant, authorized->root);
    if (!root) return failed();
    // One level at a time from the root, each opened without following a link.
    UniqueFd current = std::move(*root);
    for (auto name_view : path_components(authorized->relative)) {
      std::string name(name_view);
      if (name == "..") return failed();
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return failed();
      UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return failed();
      current = std::move(next);
    }
  }
  FileJson out = FileJson::object();
  out["path"] = authorized->path;
  return out;
}

}  // namespace zorvi::files
