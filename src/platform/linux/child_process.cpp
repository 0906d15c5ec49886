/*
 * Starts child processes on Linux and streams, awaits and kills them through Boost.Asio without a
 * waiting thread. A command is first checked and turned into plain arrays and descriptors, then
 * forked either directly or under a supervisor that adopts and ends the whole tree. A start
 * returns only once the exec has succeeded or failed, which pipes report. After that a direct
 * child's exit comes from its pidfd and a contained child's from the supervisor's reports, and it
 * is cached once seen. The lifeline pipe carries kill requests, and its closing makes the
 * supervisor end the tree.
 */
#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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
#include <cstdint>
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
// With this flag close_range only marks descriptors, so exec_child can still write its error
// report if execve fails.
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
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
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
  // Setting close-on-exec in the same call leaves no moment in which a fork and exec on another
  // thread could pass the pipe on to an unrelated program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // A directory can pass the X_OK test too, so the regular file check is needed. stat follows
  // symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the client.
void ignore_sigpipe() {
  // The setting holds for the whole process. An ignored signal stays ignored across exec, which is
  // why reset_signals puts it back in the child.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// After a fork: every signal unblocked and at its default action, as a freshly started program
// has them. Async-signal-safe.
void reset_signals() {
  // The signal mask and ignored signals survive exec. The supervisor never execs, so without this
  // it would also keep the client's handlers.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

// Between fork and exec: async-signal-safe calls only, nothing allocated.
[[noreturn]] void exec_child(pid_t parent, const char* file, char* const* argv, char* const* envp, int stdio[3],
                             int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the request took hold
  ::setpgid(0, 0);

  reset_signals();

  for (int target = 0; target < 3; ++target) {
    // Negative means the child keeps the stream it inherited. dup2 gives a copy without
    // close-on-exec, but does nothing when both numbers are equal, so in that case the flag is
    // cleared by hand.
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
  // Reached only if execve failed. On success the close-on-exec report pipe closes, so the reader
  // gets end of file instead of an errno. _exit skips the client's exit handlers and buffered
  // output, which this fork holds copies of.
  int error = errno;
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// ---- the supervisor of a contained tree: a fork of the client that never execs, so it too makes
// async-signal-safe calls only and allocates nothing.

// What the supervisor tells the client, one record per write (atomic on a pipe).
struct SupervisorReport {
  std::int32_t kind;   // kReportStarted, kReportFailed or kReportExited
  std::int32_t value;  // the child's pid, an errno, or the child's raw wait status
};
// The first record is a start or a failure. After a start, at most one exit record follows, for
// the direct child alone.
constexpr std::int32_t kReportStarted = 1;
constexpr std::int32_t kReportFailed = 2;
constexpr std::int32_t kReportExited = 3;
constexpr char kKillRequest = 'K';

void send_report(int fd, std::int32_t kind, std::int32_t value) {
  SupervisorReport report{kind, value};
  ssize_t n;
  do {
    // Only an interrupted write is repeated. Any other error, such as EPIPE once the client has
    // gone, drops the report and the supervisor carries on.
    n = ::write(fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
}

// Closes every descriptor from 3 on except those in keep.
void close_all_but(int* keep, int count) {
  // An insertion sort in place, since nothing may be allocated here. The gaps between neighbours
  // can then be closed as ranges: for 7, -1, 5 the order becomes -1, 5, 7, and the calls close 3
  // to 4, 6 to 6, and 8 upwards.
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  unsigned from = 3;
  for (int i = 0; i < count; ++i) {
    // Skips unused entries (-1), the standard streams, and duplicates of a descriptor already
    // passed.
    if (keep[i] < static_cast<int>(from)) {
      if (keep[i] >= 0 && static_cast<unsigned>(keep[i]) + 1 > from) from = static_cast<unsigned>(keep[i]) + 1;
      continue;
    }
    if (static_cast<unsigned>(keep[i]) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(keep[i]) - 1, 0U);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// The parent pid from /proc/<pid>/stat read into `buf`, or -1.
pid_t parent_of(const char* stat_path, char* buf, std::size_t size) {
  int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // The program name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one in the text counts. From "42 (a) b) S 7 1" the scan takes the one before " S", and
  // four characters on it reads the parent, 7.
  char* close = nullptr;
  for (char* p = buf; *p; ++p)
    if (*p == ')') close = p;
  if (!close || !close[1] || !close[2] || !close[3]) return -1;
  char* p = close + 4;  // past ") S "
  pid_t parent = 0;
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    parent = parent * 10 + (*p - '0');
    any = true;
  }
  return any ? parent : -1;
}

// SIGKILL to every process whose parent is this one; gives how many were found.
int kill_own_children(pid_t self) {
  // Static buffers need no allocation and keep 20 KiB off the stack. They can be shared between
  // calls because the forked supervisor has a single thread.
  static char dirents[16384];
  static char stat[4096];
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int found = 0;
  while (true) {
    long n = ::syscall(SYS_getdents64, proc, dirents, sizeof dirents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // Mirrors the kernel's directory record. The name runs on past its declared single character
      // up to a NUL, and reclen gives the distance to the next record.
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* entry = reinterpret_cast<Entry*>(dirents + at);
      // Advanced before the checks below, so that their continue moves on to the next record.
      at += entry->reclen;
      pid_t pid = 0;
      bool numeric = entry->name[0] != 0;
      for (const char* c = entry->name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!numeric || pid == self) continue;
      char path[64] = "/proc/";
      std::size_t len = 6;
      // The limit keeps the path within its 64 bytes: at most 50 characters, then the six of
      // "/stat" with its NUL. For process 42 the name ends at 8 and the tail fills 8 to 13.
      for (const char* c = entry->name; *c && len < 50; ++c) path[len++] = *c;
      const char tail[] = "/stat";
      for (std::size_t i = 0; i < sizeof tail; ++i) path[len + i] = tail[i];
      if (parent_of(path, stat, sizeof stat) == self) {
        ::kill(pid, SIGKILL);
        ++found;
      }
    }
  }
  ::close(proc);
  return found;
}

// Kills the whole tree: a child killed hands its own children to us (we are their subreaper), so
// killing and reaping until none are left reaches every generation.
[[noreturn]] void end_tree(pid_t child, bool child_reaped) {
  // Once the child has been reaped its id may belong to another process, so it must not be
  // signalled any more.
  if (!child_reaped) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  pid_t self = ::getpid();
  // One scan is not enough. If A has a child B, the first round kills and reaps A, whose death
  // hands B to the supervisor, and the next round finds B as its own child. The loop ends when
  // waitpid has no children left to wait for.
  while (true) {
    kill_own_children(self);
    pid_t p = ::waitpid(-1, nullptr, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;
  }
  ::_exit(0);
}

// Runs in the forked supervisor until no descendant is left or the client has gone. It starts the
// real child, reports the start or its failure, then turns child exits and lifeline events into
// reports and kills.
[[noreturn]] void run_supervisor(const char* file, char* const* argv, char* const* envp, int stdio[3], int reports,
                                 int lifeline) {
  ::setpgid(0, 0);  // signals for the client's group (a terminal's ^C) are not for the supervisor
  reset_signals();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);  // the client may be gone when a report is written
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Close-on-exec does nothing for a process that never execs, so inherited copies have to be
  // closed here. A leftover copy of the lifeline's writing end would stop the supervisor from ever
  // seeing the client's end, and copies of other children's pipes would hold back their end of
  // file.
  int keep[5] = {stdio[0], stdio[1], stdio[2], reports, lifeline};
  close_all_but(keep, 5);
  // Streams the child gets from us need not be held here (the client's own output, for one).
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int i = 0; i < 3; ++i)
    if (stdio[i] >= 3 && null >= 0) ::dup2(null, i);
  if (null >= 0) ::close(null);

  // Blocked before the fork so that even a child that ends at once leaves its signal for the
  // signalfd. The child inherits the mask, and reset_signals clears it there before the exec.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int exits = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int report[2];
  if (exits < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    send_report(reports, kReportFailed, errno);
    ::_exit(127);
  }
  pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    send_report(reports, kReportFailed, errno);
    ::_exit(127);
  }
  if (child == 0) {
    ::close(report[0]);
    ::close(reports);
    ::close(lifeline);
    ::close(exits);
    // The parent passed on is the supervisor, so the child gets its SIGKILL when the supervisor
    // dies, not directly when the client does.
    exec_child(self, file, argv, envp, stdio, report[1]);
  }
  ::close(report[1]);
  // The supervisor's copies of the child's pipe ends must go, or the client would see no end of
  // file on the output while the supervisor lives.
  for (int i = 0; i < 3; ++i)
    if (stdio[i] >= 3) ::close(stdio[i]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means that the exec failed. Zero bytes mean that it went through, because the
  // last writing end closed with it.
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    ::waitpid(child, nullptr, 0);
    send_report(reports, kReportFailed, child_error);
    ::_exit(127);
  }
  send_report(reports, kReportStarted, child);

  bool child_reaped = false;
  while (true) {
    // revents starts at zero, so after an interrupted poll both descriptor branches are skipped
    // and only the reaping runs.
    pollfd fds[2] = {{lifeline, POLLIN, 0}, {exits, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) end_tree(child, child_reaped);
    if (fds[1].revents) {
      signalfd_siginfo info[8];
      // Only empties the signalfd so that poll can sleep again. The contents are of no use, since
      // several exits may be merged into one SIGCHLD.
      while (::read(exits, info, sizeof info) > 0) {
      }
    }
    int status = 0;
    pid_t p;
    // Reaps everything that has ended, adopted orphans included, but reports only the direct
    // child, whose status is the one the client waits for.
    while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (p == child) {
        child_reaped = true;
        send_report(reports, kReportExited, status);
      }
    }
    // The child and every orphan it left have ended: nothing is left to guard.
    if (p < 0 && errno == ECHILD) ::_exit(0);
    if (fds[0].revents) {
      char request = 0;
      ssize_t got = ::read(lifeline, &request, 1);
      if (got == 1 && request == kKillRequest) {
        // A request kills the child and its process group only. Descendants that moved to another
        // group live on under the supervisor until the lifeline closes.
        if (!child_reaped) {
          ::kill(-child, SIGKILL);
          ::kill(child, SIGKILL);
        }
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // Every writing end is closed: the client has ended.
        end_tree(child, child_reaped);
      }
    }
  }
}

std::expected<Fd, std::string> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  return Fd(fd);
}

// execve takes C strings: a NUL would cut the text short and the child would get another value.
std::optional<std::string> unpassable(const ChildCommand& command) {
  constexpr std::string_view kProgramNul = "the program name holds a NUL character";
  constexpr std::string_view kArgumentNul = "an argument holds a NUL character";
  constexpr std::string_view kBadName = "an environment variable name is empty or holds \"=\" or a NUL character";
  constexpr std::string_view kValueNul = "the value of {} holds a NUL character";
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(command.program)) return std::string(kProgramNul);
  for (const auto& a : command.args)
    if (has_nul(a)) return std::string(kArgumentNul);
  for (const auto& [key, value] : command.env) {
    // An "=" inside a name would move the split point: the name "A=B" with the value "c" would
    // reach the child as A with the value "B=c".
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key)) return std::string(kBadName);
    if (value && has_nul(*value)) return base::fmt(kValueNul, key);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ChildCommand::env_value(std::string_view key) const {
  // Searched from the back because the last setting of a name wins, as in environment(). An entry
  // without a value means the variable is removed, so the result is empty even if the client has
  // it set.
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
    // Erasing first keeps each overridden name to a single entry. With A=1 inherited and overrides
    // A=2, then A without a value, A is missing from the result.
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
  // A name with a slash is taken as it stands and not looked up. If it cannot be run, the error
  // comes from execve through the report pipe.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries are skipped, so the lookup does not depend on the current
      // directory. With "bin:/usr/bin" and "ls" only /usr/bin/ls is tried.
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

namespace {

// What both ways of starting a child need, made before the fork: nothing is allocated after it.
struct Launch {
  std::string file;
  std::vector<std::string> arg_texts, env_texts;
  // These point into the strings above and end with a null pointer. Moving a Launch keeps them
  // valid because the vectors hand over their storage, but copying it or adding strings later
  // would leave them pointing at the wrong memory.
  std::vector<char*> argv, envp;
  // Parent and child ends of each standard stream.
  std::array<Fd, 3> parent_end, child_end;
  int stdio[3] = {-1, -1, -1};
};

std::expected<Launch, std::string> prepare_launch(const ChildCommand& command) {
  if (auto refused = unpassable(command)) return std::unexpected(std::move(*refused));
  // The lookup uses the PATH the child will get, overrides included, not simply the client's own.
  auto file = resolve_program(command.program, command.env_value("PATH"));
  if (!file) return std::unexpected(std::move(file.error()));
  Launch launch;
  launch.file = std::move(*file);
  launch.arg_texts.reserve(command.args.size() + 1);
  // The first argument is the program as the caller wrote it, not the resolved path.
  launch.arg_texts.push_back(command.program);
  launch.arg_texts.insert(launch.arg_texts.end(), command.args.begin(), command.args.end());
  for (auto& a : launch.arg_texts) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  launch.env_texts = command.environment();
  for (auto& e : launch.env_texts) launch.envp.push_back(e.data());
  launch.envp.push_back(nullptr);

  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(std::move(pipe.error()));
      // For standard input the parent holds the writing end and the child the reading end; for the
      // two outputs it is the other way round.
      launch.parent_end[i] = i == 0 ? std::move(pipe->write) : std::move(pipe->read);
      launch.child_end[i] = i == 0 ? std::move(pipe->read) : std::move(pipe->write);
    } else if (modes[i] == Stdio::Null) {
      auto null = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      if (!null) return std::unexpected(std::move(null.error()));
      launch.child_end[i] = std::move(*null);
    }
    // Stays -1 for a mode that is neither Pipe nor Null, which tells exec_child to leave the
    // inherited stream alone.
    launch.stdio[i] = launch.child_end[i].get();
  }
  if (command.in == Stdio::Pipe) ignore_sigpipe();
  return launch;
}

// The child (or its supervisor) as started: the process its pidfd follows, the child's own pid,
// and the supervisor's channels when there is one.
struct Started {
  // The descriptors are plain numbers that nothing closes on its own, so ChildProcess::spawn has
  // to take them over. For a direct child both ids are the same and there are no channels.
  pid_t child = -1;
  pid_t watched = -1;
  int pidfd = -1;
  int reports = -1;
  int lifeline = -1;
};

std::expected<Started, std::string> start_direct(Launch& launch) {
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  // Taken before the fork so that the child can compare it with getppid() and notice a parent that
  // has already died.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_text(errno));
  if (pid == 0)
    exec_child(parent, launch.file.c_str(), launch.argv.data(), launch.envp.data(), launch.stdio, report->write.get());

  ::setpgid(pid, pid);  // also from this side, so a kill right after the start reaches the group
  for (auto& fd : launch.child_end) fd.reset();
  // While this process holds a writing end, the read below could not reach end of file after a
  // successful exec.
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
    // Saved first because the calls that clean up may overwrite errno.
    int error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_text(error));
  }
  return Started{.child = pid, .watched = pid, .pidfd = pidfd};
}

std::expected<Started, std::string> start_supervised(Launch& launch) {
  ignore_sigpipe();  // the lifeline's reader may be gone
  auto reports = make_pipe();
  if (!reports) return std::unexpected(std::move(reports.error()));
  auto lifeline = make_pipe();
  if (!lifeline) return std::unexpected(std::move(lifeline.error()));

  pid_t supervisor = ::fork();
  if (supervisor < 0) return std::unexpected(os_text(errno));
  if (supervisor == 0)
    run_supervisor(launch.file.c_str(), launch.argv.data(), launch.envp.data(), launch.stdio, reports->write.get(),
                   lifeline->read.get());

  for (auto& fd : launch.child_end) fd.reset();
  reports->write.reset();
  lifeline->read.reset();
  SupervisorReport first{};
  ssize_t n;
  do {
    n = ::read(reports->read.get(), &first, sizeof first);
  } while (n < 0 && errno == EINTR);
  // A supervisor that reported a failure exits by itself, so the wait ends. If it died without a
  // report there is no errno to pass on, and ECHILD stands in.
  if (n != static_cast<ssize_t>(sizeof first) || first.kind != kReportStarted) {
    ::waitpid(supervisor, nullptr, 0);
    return std::unexpected(os_text(n == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, supervisor, 0));
  if (pidfd < 0) {
    int error = errno;
    lifeline->write.reset();  // the supervisor ends the child and itself
    ::waitpid(supervisor, nullptr, 0);
    return std::unexpected(os_text(error));
  }
  ::fcntl(reports->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(lifeline->write.get(), F_SETFL, O_NONBLOCK);
  // Both channels are non-blocking by now: reap() reads reports until none is waiting, and kill()
  // must not stall on a write.
  return Started{.child = first.value,
                 .watched = supervisor,
                 .pidfd = pidfd,
                 .reports = reports->read.release(),
                 .lifeline = lifeline->write.release()};
}

class SystemRunner final : public ChildProcessRunner {
 public:
  std::expected<ChildProcess, std::string> spawn(const ChildCommand& command,
                                                 const asio::any_io_executor& executor) override {
    return ChildProcess::spawn(command, executor);
  }
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildCommand& command,
                                                             const asio::any_io_executor& executor) {
  auto launch = prepare_launch(command);
  if (!launch) return std::unexpected(std::move(launch.error()));
  auto started = command.contain_tree ? start_supervised(*launch) : start_direct(*launch);
  if (!started) return std::unexpected(std::move(started.error()));

  // In a contained tree the id is the child's but the pidfd follows the supervisor, so the child's
  // own exit has to be read from the reports.
  ChildProcess child(started->child, stream_descriptor(executor, started->pidfd), command.kill_on_drop);
  if (command.contain_tree)
    child.supervisor_ = Supervisor{started->watched, stream_descriptor(executor, started->reports), started->lifeline};
  auto& ends = launch->parent_end;
  if (ends[0].get() >= 0) child.stdin_.emplace(executor, ends[0].release());
  if (ends[1].get() >= 0) child.stdout_.emplace(executor, ends[1].release());
  if (ends[2].get() >= 0) child.stderr_.emplace(executor, ends[2].release());
  return child;
}

namespace linux_os {

std::shared_ptr<ChildProcessRunner> make_child_process_runner() { return std::make_shared<SystemRunner>(); }

}  // namespace linux_os

// A moved-from optional still counts as holding a value, so each is exchanged for an empty one.
// The id of -1 makes the source's destructor return at once, leaving the kill and the reaping to
// the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)),
      status_(other.status_),
      kill_on_drop_(other.kill_on_drop_),
      supervisor_(std::exchange(other.supervisor_, std::nullopt)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  if (supervisor_) {
    if (!status_ && kill_on_drop_) kill();
    // The supervisor lives on while orphans of the tree do; the lifeline stays open until it has
    // ended, so the rest of the tree still dies with the client.
    auto fd = std::make_shared<stream_descriptor>(std::move(pidfd_));
    // Copied out because the handler runs after this object is gone. It closes the lifeline only
    // once the supervisor has been reaped, as closing it earlier would end the rest of the tree.
    int lifeline = supervisor_->lifeline;
    fd->async_wait(stream_descriptor::wait_read, [fd, lifeline](const boost::system::error_code&) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(fd->native_handle()), &info, WEXITED | WNOHANG);
      if (info.si_pid != 0) ::close(lifeline);
    });
    return;
  }
  if (status_) return;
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
  // An exit can be collected only once, so the first result is kept for every later call. An empty
  // optional means still running, and an error means the state could not be read.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(os_text(ECHILD));
  if (supervisor_) {
    while (true) {
      SupervisorReport report{};
      ssize_t n = ::read(supervisor_->reports->native_handle(), &report, sizeof report);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<ExitStatus>{};
      if (n < 0) return std::unexpected(os_text(errno));
      ExitStatus status;
      if (n == 0) {
        status.signal = SIGKILL;  // the supervisor is gone, and the child went with it
      } else if (report.kind != kReportExited) {
        // Start records carry no exit, so the next record is read.
        continue;
      } else if (WIFEXITED(report.value)) {
        // The report holds the raw wait status and must be decoded: 768 gives exit code 3, and 9
        // gives signal 9. The waitid call further down delivers its value already decoded.
        status.code = WEXITSTATUS(report.value);
      } else {
        status.signal = WIFSIGNALED(report.value) ? WTERMSIG(report.value) : SIGKILL;
      }
      status_ = status;
      return status_;
    }
  }
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_text(errno));
  // With WNOHANG a running child is not an error: the call succeeds and leaves the zeroed si_pid
  // untouched.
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
    // A supervisor may outlive the child while orphans remain, so its pidfd would become readable
    // too late. After each wake-up the loop asks reap() again, since readable does not have to
    // mean that an exit was reported.
    auto& signal = supervisor_ ? *supervisor_->reports : pidfd_;
    auto [ec] = co_await signal.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // Cancellation is thrown so that it unwinds the whole coroutine chain, while other errors are
    // returned as values.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(ec.message());
  }
}

void ChildProcess::kill() {
  // Does nothing once the exit is known, as the id may then be reused. The call only sends the
  // kill; the exit still has to be collected by a wait or the destructor.
  if (pid_ <= 0 || status_) return;
  if (supervisor_) {
    // The supervisor reaps the child, so only it knows the id is still the child's.
    [[maybe_unused]] auto n = ::write(supervisor_->lifeline, &kKillRequest, 1);
    return;
  }
  // Until it is reaped the leader's id (and so its group's) cannot be reused.
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr, 0U);
}

namespace {

// Reads `pipe` to its end into `into`; gives the failure text, if any.
asio::awaitable<std::optional<std::string>> read_to_end(stream_descriptor* pipe, std::string& into) {
  // A stream that was not piped counts as read, with empty output.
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
  // Taken even without input, so that the reset below closes a piped stdin and a child reading it
  // gets end of file.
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
  // Both are read at the same time: a child that fills one pipe while only the other is being read
  // would block and never finish. Each read lasts until every holder of the writing end has closed
  // it, descendants included.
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
  // The child and the input text are only referred to, so both must outlive this coroutine. On a
  // timeout the output read so far is lost and the child is killed but not awaited; its exit is
  // left to the owner of the ChildProcess.
  auto op = base::with_timeout(run_child(child, input), *limit);
  auto result = co_await std::move(op);
  if (!result) {
    child.kill();
    co_return std::unexpected(ChildRunError{ChildRunError::Kind::TimedOut, "timed out"});
  }
  co_return std::move(*result);
}

}  // namespace zorvi::platform
