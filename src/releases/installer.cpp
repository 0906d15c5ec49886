// GCC 12 misreads asio's coroutine frames (any_io_executor's comparison, the frame's delete).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "releases/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/strcat.h"

extern char** environ;

namespace zorvi::releases {
namespace {

using base::cat;
using Fail = std::unexpected<std::string>;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void remove_package(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::filesystem::remove(file.parent_path(), ignored);
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return cat("The installer exited with status ", WEXITSTATUS(status), ".");
  if (WIFSIGNALED(status)) return cat("The installer was ended by signal ", WTERMSIG(status), ".");
  return "The installer ended abnormally.";
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_private_package(const std::filesystem::path& parent,
                                                                        std::string_view file_name,
                                                                        std::string_view bytes) {
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
    return Fail("The update package has no usable name.");
  }
  std::string pattern = (parent / "zorvi-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(cat("Could not create a folder for the update: ", errno_text(errno)));
  std::filesystem::path folder(pattern);
  ::chmod(folder.c_str(), 0700);
  std::filesystem::path file = folder / std::string(file_name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int error = errno;
    remove_package(file);
    return Fail(cat("Could not write the update: ", errno_text(error)));
  }
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    remove_package(file);
    return Fail(cat("Could not write the update: ", errno_text(error)));
  }
  return file;
}

base::Awaitable<std::expected<void, std::string>> run_installer(std::vector<std::string> command,
                                                                std::string file_name, const std::string& bytes) {
  if (command.empty()) co_return Fail("No installer is configured.");
  std::error_code ec;
  auto parent = std::filesystem::temp_directory_path(ec);
  if (ec) parent = "/tmp";
  auto write = base::run_blocking([&parent, &file_name, &bytes] { return write_private_package(parent, file_name, bytes); });
  auto package = co_await std::move(write);
  if (!package) co_return Fail(package.error());

  std::vector<std::string> args = std::move(command);
  args.push_back(package->string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    remove_package(*package);
    co_return Fail(cat("Could not start the installer: ", errno_text(spawned)));
  }

  int status = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // Readable once the child has ended; the wait below then returns at once.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor exited(executor, pidfd);
    boost::system::error_code wait_error;
    co_await exited.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, wait_error));
    // Cancelled at exit: the installer goes on by itself.
    if (wait_error) throw boost::system::system_error(wait_error);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    auto wait = base::run_blocking([pid, &status] {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    co_await std::move(wait);
  }
  remove_package(*package);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return Fail(exit_text(status));
  co_return std::expected<void, std::string>{};
}

}  // namespace zorvi::releases
