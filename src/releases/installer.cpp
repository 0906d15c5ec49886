/*
 * Moves a signed package from an unprivileged client to a privileged step and reports the outcome.
 * On the client side, run_installer spawns the command and streams the signature line and then the
 * package into its stdin. On the other side, install_step_main calls run_install_step, which reads
 * that stream to its end, splits it at the first newline, verifies it, writes the copy and runs
 * the installer on it. Failure text goes to the step's stderr, and the client sees just the exit
 * status.
 */
#include "releases/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/file_util.h"
#include "base/strcat.h"
#include "context/app_context.h"
#include "platform/linux/child_process.h"
#include "releases/minisign.h"

namespace zorvi::releases {
namespace {

using base::cat;
using Fail = std::unexpected<std::string>;

constexpr std::string_view kInstalledExecutable = "/usr/bin/zorvi-desktop";
constexpr std::string_view kNotRoot = "The install step must run as root.";
constexpr std::string_view kNoSignature = "The update signature is not a minisign signature.";
constexpr std::string_view kCopyName = "zorvi-desktop-update.deb";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// An exit code takes precedence over a signal, and the last sentence covers a status with neither.
// A code of 100 gives "The installer exited with status 100."
std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) return cat("The installer exited with status ", *status.code, ".");
  if (status.signal != 0) return cat("The installer was ended by signal ", status.signal, ".");
  return "The installer ended abnormally.";
}

// All of `fd` up to `limit` bytes; more than that is refused without reading it all.
std::expected<std::string, std::string> read_input(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(cat("Could not read the update: ", errno_text(errno)));
    }
    // Zero means that every writer has closed its end; until then the loop keeps waiting.
    if (n == 0) return bytes;
    // Checked before the append, so `bytes` never grows past the limit. With a limit of 10, 8
    // bytes held and 3 just read, 11 > 10 refuses the input.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return Fail(std::string(kPackageTooLarge));
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// A fresh folder only this user (root, in the step) can enter, inside a parent that no one else
// can write to either.
std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& parent) {
  // An existing parent is the normal case after the first install, so EEXIST goes on to the checks
  // below. Just the last path component is created: if its own parent is missing, this fails.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(cat("Could not create a folder for the update: ", errno_text(errno)));
  }
  struct stat st {};
  // lstat looks at a symlink itself and not at its target, so a link standing in for the folder
  // fails the directory test.
  if (::lstat(parent.c_str(), &st) != 0) return Fail(cat("Could not create a folder for the update: ", errno_text(errno)));
  // 022 is the write bit for group and others: mode 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Fail(cat("The folder for the update is open to other users: ", parent.string()));
  }
  // mkdtemp overwrites the six X's in place and creates the folder with mode 0700, so the pattern
  // has to be a writable string, which then holds the final path.
  std::string pattern = (parent / "install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(cat("Could not create a folder for the update: ", errno_text(errno)));
  }
  return std::filesystem::path(pattern);
}

// A failed cleanup is dropped on purpose of the signature: the caller's own result is what gets
// reported.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Both references must outlive the coroutine; install_copy keeps them on its stack until io.run()
// returns.
boost::asio::awaitable<void> wait_for(platform::ChildProcess& child,
                                      std::expected<platform::ExitStatus, std::string>& status) {
  status = co_await child.async_wait();
}

// Runs the installer on `package` to its end, its output going where the step's goes.
std::expected<void, std::string> install_copy(const std::vector<std::string>& installer,
                                              const std::filesystem::path& package) {
  // Needed before front() and begin() + 1 below, which are undefined on an empty vector.
  if (installer.empty()) return Fail("No installer is configured.");
  platform::ChildCommand command;
  command.program = installer.front();
  command.args.assign(installer.begin() + 1, installer.end());
  // The package path goes last, after the configured arguments, as in "apt-get install -y <copy>".
  command.arg(package.string());
  // Keeps debconf from asking questions, which nobody could answer with stdin set to Null.
  command.set_env("DEBIAN_FRONTEND", "noninteractive");
  command.in = platform::Stdio::Null;
  command.out = platform::Stdio::Inherit;
  command.err = platform::Stdio::Inherit;
  boost::asio::io_context io;
  auto child = platform::ChildProcess::spawn(command, io.get_executor());
  if (!child) return Fail(cat("Could not start the installer: ", child.error()));
  // Starts out as a failure, so that if the coroutine ends without storing a status, the install
  // isn't taken for a success.
  std::expected<platform::ExitStatus, std::string> status = Fail(std::string("The installer ended abnormally."));
  boost::asio::co_spawn(io, wait_for(*child, status), boost::asio::detached);
  // Blocks until the detached coroutine has finished, which makes this function synchronous
  // although the child is awaited asynchronously.
  io.run();
  if (!status) return Fail(cat("The installer could not be awaited: ", status.error()));
  if (!status->success()) return Fail(exit_text(*status));
  return {};
}

}  // namespace

std::vector<std::string> default_installer_command() {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An earlier update replaced the running file; the new one stands at the same path.
  constexpr std::string_view kReplaced = " (deleted)";
  // "/usr/bin/zorvi-desktop (deleted)" becomes "/usr/bin/zorvi-desktop". If the link couldn't be
  // read, `self` is empty and the fallback below applies.
  if (self.ends_with(kReplaced)) self.resize(self.size() - kReplaced.size());
  if (ec || self.empty()) self = std::string(kInstalledExecutable);
  return {"/usr/bin/pkexec", self, std::string(kInstallStepArgument)};
}

// `package` is held by reference across suspensions, so the caller must keep it alive until the
// awaitable completes; the other two arguments live in the coroutine itself.
base::Awaitable<std::expected<void, std::string>> run_installer(std::vector<std::string> command,
                                                                std::string signature_base64,
                                                                const std::string& package) {
  namespace asio = boost::asio;
  if (command.empty()) co_return Fail("No installer is configured.");
  // The newline added later is the one separator in the stream. A line break inside the signature
  // would make the step cut too early and count the rest as package bytes.
  if (signature_base64.empty() || signature_base64.size() > kSignatureLineLimit ||
      signature_base64.find_first_of("\r\n") != std::string::npos) {
    co_return Fail(std::string(kNoSignature));
  }
  platform::ChildCommand child_command;
  child_command.program = command.front();
  child_command.args.assign(command.begin() + 1, command.end());
  child_command.in = platform::Stdio::Pipe;
  // Cancelled at exit: the installer goes on by itself.
  child_command.kill_on_drop = false;
  auto executor = co_await asio::this_coro::executor;
  auto child = platform::ChildProcess::spawn(child_command, executor);
  if (!child) co_return Fail(cat("Could not start the installer: ", child.error()));
  {
    // `input` is confined to this block so that the pipe is let go before the wait below. The step
    // reads to end of input, so holding the pipe open would leave both sides waiting for each
    // other.
    auto input = child->take_stdin();
    signature_base64.push_back('\n');
    // Two buffers go out as one sequence, which spares joining a possibly very large package to
    // the signature in a new string.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(signature_base64), asio::buffer(package)};
    auto [ec, written] = co_await asio::async_write(*input, pieces, asio::as_tuple(asio::use_awaitable));
    // Cancellation alone leaves as an exception. Other write errors fall through to the exit
    // status.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // A step that stopped reading (a refused prompt, a refused package) tells why by its exit.
  }
  auto collect = platform::collect_child(*child);
  auto finished = co_await std::move(collect);
  if (!finished) co_return Fail(cat("The installer could not be awaited: ", finished.error().message));
  if (!finished->status.success()) co_return Fail(exit_text(finished->status));
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> run_install_step(int input_fd, const InstallStepOptions& options) {
  // The largest acceptable stream: a full signature line, its newline and a full package.
  auto input = read_input(input_fd, kSignatureLineLimit + 1 + options.package_limit);
  if (!input) return Fail(input.error());
  // The first newline ends the signature; later ones belong to the package, which is binary and
  // may contain many.
  const std::size_t end_of_line = input->find('\n');
  if (end_of_line == std::string::npos || end_of_line > kSignatureLineLimit) return Fail(std::string(kNoSignature));
  const std::string_view signature = std::string_view(*input).substr(0, end_of_line);
  const std::string_view package = std::string_view(*input).substr(end_of_line + 1);
  // The total limit alone isn't enough: a 400-byte signature would leave room for a package 3696
  // bytes over its own limit.
  if (package.size() > options.package_limit) return Fail(std::string(kPackageTooLarge));

  // Verification comes before anything touches the disk, and the bytes checked here are the same
  // in-memory bytes written below.
  auto verified = verify_minisign_base64(options.pubkey, signature, package);
  if (!verified) return Fail(verified.error());
  auto folder = make_private_folder(options.work_parent);
  if (!folder) return Fail(folder.error());
  const std::filesystem::path copy = *folder / std::string(kCopyName);
  if (auto written = base::atomic_replace(copy, package); !written) {
    remove_folder(*folder);
    return Fail(cat("Could not write the update: ", written.error()));
  }
  // The result is kept while the folder is removed, so the copy goes away after a failed install
  // as well as a successful one.
  auto installed = install_copy(options.installer, copy);
  remove_folder(*folder);
  return installed;
}

int install_step_main() {
  ::umask(077);
  if (::geteuid() != 0) {
    std::cerr << kNotRoot << std::endl;
    return 1;
  }
  InstallStepOptions options;
  // Just the key is set; the folder, the installer and the size limit keep the defaults of
  // InstallStepOptions.
  options.pubkey = std::string(context::updater_pubkey());
  auto done = run_install_step(STDIN_FILENO, options);
  if (!done) {
    std::cerr << done.error() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace zorvi::releases
