#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/co.h"
#include "base/strcat.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zorvi::platform {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

std::string os_text(int error) { return std::system_category().message(error); }

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the client.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Between fork and exec: async-signal-safe calls only, nothing allocated.
[[noreturn]] void exec_child(pid_t parent, const char* file, char* const* argv, char* const* envp, int stdio[3],
                             int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the request took hold
  ::setpgid(0, 0);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

  for (int target = 0; target < 3; ++target) {
    int fd = stdio[target];
    if (fd < 0) continue;
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      int error = errno;
      [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
      ::_exit(127);
    }
  }
  // Whatever else the client holds open stays out of the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  ::execve(file, argv, envp);
  int error = errno;
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

std::expected<Fd, std::string> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  return Fd(fd);
}

}  // namespace

std::optional<std::string> ChildCommand::env_value(std::string_view key) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == key) return it->second;
  if (const char* value = ::getenv(std::string(key).c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> ChildCommand::environment() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [key, value] : env) {
    std::erase_if(entries, [&](const auto& e) { return e.first == key; });
    if (value) entries.emplace_back(key, *value);
  }
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (auto& [key, value] : entries) texts.push_back(key + "=" + value);
  return texts;
}

std::string ExitStatus::describe() const {
  if (code) return base::cat("exit code: ", *code);
  return base::cat("signal: ", signal);
}

std::expected<std::string, std::string> resolve_program(std::string_view program, std::optional<std::string_view> path) {
  if (program.empty()) return std::unexpected(os_text(ENOENT));
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        std::string candidate(entry);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(program);
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(os_text(ENOENT));
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildCommand& command,
                                                             const asio::any_io_executor& executor) {
  auto file = resolve_program(command.program, command.env_value("PATH"));
  if (!file) return std::unexpected(std::move(file.error()));

  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + 1);
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_texts = command.environment();
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Parent and child ends of each standard stream.
  std::array<Fd, 3> parent_end, child_end;
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(std::move(pipe.error()));
      parent_end[i] = i == 0 ? std::move(pipe->write) : std::move(pipe->read);
      child_end[i] = i == 0 ? std::move(pipe->read) : std::move(pipe->write);
    } else if (modes[i] == Stdio::Null) {
      auto null = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      if (!null) return std::unexpected(std::move(null.error()));
      child_end[i] = std::move(*null);
    }
  }
  if (command.in == Stdio::Pipe) ignore_sigpipe();
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));

  int stdio[3] = {child_end[0].get(), child_end[1].get(), child_end[2].get()};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_text(errno));
  if (pid == 0) exec_child(parent, file->c_str(), argv.data(), envp.data(), stdio, report->write.get());

  ::setpgid(pid, pid);  // also from this side, so a kill right after the start reaches the group
  for (auto& fd : child_end) fd.reset();
  report->write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_text(child_error));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_text(error));
  }

  ChildProcess child(pid, stream_descriptor(executor, pidfd), command.kill_on_drop);
  if (parent_end[0].get() >= 0) child.stdin_.emplace(executor, parent_end[0].release());
  if (parent_end[1].get() >= 0) child.stdout_.emplace(executor, parent_end[1].release());
  if (parent_end[2].get() >= 0) child.stderr_.emplace(executor, parent_end[2].release());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)),
      status_(other.status_),
      kill_on_drop_(other.kill_on_drop_) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  if (kill_on_drop_) kill();
  if (auto reaped = reap(); reaped && *reaped) return;
  // Still running (or not yet gone after the kill): reap it when it ends, without a thread.
  auto fd = std::make_shared<stream_descriptor>(std::move(pidfd_));
  fd->async_wait(stream_descriptor::wait_read, [fd](const boost::system::error_code&) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(fd->native_handle()), &info, WEXITED | WNOHANG);
  });
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::reap() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(os_text(ECHILD));
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  status_ = status;
  return status_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() { return reap(); }

asio::awaitable<std::expected<ExitStatus, std::string>> ChildProcess::async_wait() {
  while (true) {
    auto reaped = reap();
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    if (*reaped) co_return **reaped;
    auto [ec] = co_await pidfd_.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(ec.message());
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || status_) return;
  // Until it is reaped the leader's id (and so its group's) cannot be reused.
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr, 0U);
}

namespace {

// Reads `pipe` to its end into `into`; gives the failure text, if any.
asio::awaitable<std::optional<std::string>> read_to_end(stream_descriptor* pipe, std::string& into) {
  if (pipe == nullptr) co_return std::nullopt;
  std::array<char, 65536> buffer;
  while (true) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    into.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ec.message();
  }
}

asio::awaitable<std::expected<ChildOutput, ChildRunError>> run_child(ChildProcess& child,
                                                                     std::optional<std::string_view> input) {
  using asio::experimental::awaitable_operators::operator&&;
  auto in = child.take_stdin();
  if (input) {
    if (!in) co_return std::unexpected(ChildRunError{ChildRunError::Kind::WriteFailed, os_text(EBADF)});
    if (!input->empty()) {
      auto [ec, n] = co_await asio::async_write(*in, asio::buffer(input->data(), input->size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        child.kill();
        co_return std::unexpected(ChildRunError{ChildRunError::Kind::WriteFailed, ec.message()});
      }
    }
  }
  in.reset();  // the end of input

  auto out_pipe = child.take_stdout();
  auto err_pipe = child.take_stderr();
  ChildOutput output;
  auto [out_error, err_error] = co_await (read_to_end(out_pipe ? &*out_pipe : nullptr, output.out) &&
                                          read_to_end(err_pipe ? &*err_pipe : nullptr, output.err));
  if (out_error) co_return std::unexpected(ChildRunError{ChildRunError::Kind::Io, *out_error});
  if (err_error) co_return std::unexpected(ChildRunError{ChildRunError::Kind::Io, *err_error});
  auto status = co_await child.async_wait();
  if (!status) co_return std::unexpected(ChildRunError{ChildRunError::Kind::Io, status.error()});
  output.status = *status;
  co_return output;
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, ChildRunError>> collect_child(
    ChildProcess& child, std::optional<std::string_view> input, std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) co_return co_await run_child(child, input);
  auto op = base::with_timeout(run_child(child, input), *limit);
  auto result = co_await std::move(op);
  if (!result) {
    child.kill();
    co_return std::unexpected(ChildRunError{ChildRunError::Kind::TimedOut, "timed out"});
  }
  co_return std::move(*result);
}

}  // namespace zorvi::platform
