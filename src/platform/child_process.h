#pragma once
// Child processes started from an argument list, never through a shell. Each child leads its own
// process group and is killed by the kernel if the thread that started it ends (PR_SET_PDEATHSIG),
// so a crashed client leaves no orphans. Waiting for one suspends the coroutine: the exit is seen
// through a pidfd and the pipes are read as asio descriptors on the runtime's io_context.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::platform {

enum class Stdio { Inherit, Null, Pipe };

struct ChildCommand {
  // A path (anything holding "/") is run as it is; a bare name is looked up over the PATH the
  // child is given (its own PATH entry here, else the application's).
  std::string program;
  std::vector<std::string> args;  // without the program itself
  // Changes to the inherited environment, applied in order: a value sets, nothing removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Dropping the handle of a child that was not seen to exit kills its process group.
  bool kill_on_drop = true;
  // Runs the child under a small supervisor of its own (a child subreaper) that ends every process
  // of the child's tree, orphans that left its group included, once the client process is gone,
  // however it ended (SIGKILL too). The exit seen and kill() are the child's, as without it.
  bool contain_tree = false;

  ChildCommand& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  ChildCommand& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  ChildCommand& remove_env(std::string key) {
    env.emplace_back(std::move(key), std::nullopt);
    return *this;
  }
  // The value the child will see for `key`, the inherited one included.
  std::optional<std::string> env_value(std::string_view key) const;
  // The child's whole environment as "KEY=value" entries.
  std::vector<std::string> environment() const;
};

struct ExitStatus {
  std::optional<int> code;  // set when the child exited
  int signal = 0;           // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit code: 3" or "signal: 9".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// The path a bare `program` name resolves to over the colon-separated `path`: only absolute
// entries are searched, so an empty or relative entry never runs a file of the current folder.
// The first regular, executable file wins. Names holding "/" come back unchanged.
std::expected<std::string, std::string> resolve_program(std::string_view program, std::optional<std::string_view> path);

class ChildProcess {
 public:
  // Starts the child. Failures carry the system's own text ("No such file or directory").
  static std::expected<ChildProcess, std::string> spawn(const ChildCommand& command,
                                                        const boost::asio::any_io_executor& executor);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes asked for; each can be taken once.
  std::optional<boost::asio::posix::stream_descriptor> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<boost::asio::posix::stream_descriptor> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<boost::asio::posix::stream_descriptor> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // The exit status when the child has ended (it is then reaped), nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Suspends until the child ends; honours cancellation.
  boost::asio::awaitable<std::expected<ExitStatus, std::string>> async_wait();
  // SIGKILL to the child's process group. Does nothing once the child was seen to exit, so a
  // reused process id is never hit.
  void kill();
  bool exited() const { return status_.has_value(); }

 private:
  ChildProcess(pid_t pid, boost::asio::posix::stream_descriptor pidfd, bool kill_on_drop)
      : pid_(pid), pidfd_(std::move(pidfd)), kill_on_drop_(kill_on_drop) {}
  std::expected<std::optional<ExitStatus>, std::string> reap();  // never blocks

  // Under a supervisor: pidfd_ is the supervisor's; the child's exit arrives as a record on
  // reports_, and kills are asked of the supervisor through its lifeline.
  struct Supervisor {
    pid_t pid = -1;
    std::optional<boost::asio::posix::stream_descriptor> reports;
    int lifeline = -1;
  };

  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
  std::optional<Supervisor> supervisor_;
};

// How the application starts its children: subsystems reach it through app.services(), so a
// backend or a test may stand in for the system.
class ChildProcessRunner {
 public:
  virtual ~ChildProcessRunner() = default;
  virtual std::expected<ChildProcess, std::string> spawn(const ChildCommand& command,
                                                         const boost::asio::any_io_executor& executor) = 0;
};

// What a finished child left.
struct ChildOutput {
  ExitStatus status;
  std::string out;  // the bytes of standard output, in full
  std::string err;  // the bytes of standard error, in full
};

struct ChildRunError {
  enum class Kind {
    Io,           // reading the output or waiting failed
    WriteFailed,  // the input could not be written
    TimedOut,     // the limit was reached; the child was killed
  };
  Kind kind;
  std::string message;
};

// Writes `input` to the child's standard input (when given, which needs Stdio::Pipe) and closes it,
// reads standard output and standard error to their ends and waits for the exit, all within
// `limit` when one is given. On a time-out, a failed write or cancellation the child is killed.
boost::asio::awaitable<std::expected<ChildOutput, ChildRunError>> collect_child(
    ChildProcess& child, std::optional<std::string_view> input = std::nullopt,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace zorvi::platform
