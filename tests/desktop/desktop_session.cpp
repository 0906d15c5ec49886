/*
 * Gives each test a private desktop: a temporary directory tree, an Xvfb server and a D-Bus
 * daemon, started in that order and stopped in reverse. Programs under test run as Child objects,
 * whose reader thread collects stdout line by line under a mutex while the test waits on a
 * condition variable. Short-lived tools go through run(), which blocks until they finish, and the
 * window queries parse their text output. Nothing on the desktop happens at once, so eventually()
 * repeats a check until it holds or time runs out. Both kinds of program are started by the same
 * spawn() helper.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zorvi::desktop_testing {

namespace fs = std::filesystem;

namespace {

// Builds the null-terminated array that exec expects. The pointers borrow from `v`, which must
// outlive the result and stay unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// Starts a program with the given environment; stdout goes to `out_fd` (or /dev/null), stderr
// to a file, and `keep_fd` stays open in it. It gets its own process group, so that ending it
// also ends what it started, and it ends with the test process even when that one crashes.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            const fs::path& stderr_file, int keep_fd = -1) {
  // Everything that allocates is prepared before the fork, because another thread may hold the
  // allocator's lock at that moment and the child could then hang.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  std::string err_path = stderr_file.empty() ? std::string("/dev/null") : stderr_file.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process has other threads.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, the death signal would not come any more. A
    // changed parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    // Appending lets the many tools of one session share a log without erasing each other's
    // messages.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    // Clears close-on-exec, so the descriptor stays open under the number given on the command
    // line.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Returns without waiting for exec. A program that cannot be started shows up later as exit code
  // 127.
  return pid;
}

// Asks the whole group to end, allows about two seconds (100 polls of 20 ms), then kills it. The
// pid doubles as the group id because spawn() calls setpgid(0, 0).
void end_group(pid_t pid) {
  // Negating 0 would signal the test's own process group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20000);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One line from a pipe the child writes once (Xvfb's display number, the bus address).
std::string read_announcement(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  // One deadline for the whole line, so output arriving in small pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = text.find('\n');
  // Text without its newline counts as no announcement, so a half-written number or address is not
  // used.
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ---- Child ----

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& stderr_file)
    : stderr_file_(stderr_file) {
  // Close-on-exec keeps other children from inheriting the write end; a stray copy would stop the
  // reader from seeing the end of output. The copy that dup2() makes as stdout does not carry the
  // flag.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    pid_ = spawn(argv, env, fds[1], stderr_file);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    // The destructor does not run for a constructor that throws, so both ends are closed here
    // first.
    throw;
  }
  ::close(fds[1]);
  // The parent's write end is already closed, so read() can reach the end once the child's side is
  // gone. The thread owns the read end and closes it.
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

Child::~Child() {
  // The processes must go before the join, since the reader returns only when no process holds the
  // pipe open. A child already collected by wait() may still have helpers in its group.
  if (!status_) end_group(pid_);
  else ::kill(-pid_, SIGKILL);  // helpers it left behind
  if (reader_.joinable()) reader_.join();
}

void Child::read_output(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reads do not respect line ends: after "ab\ncd" the line "ab" is stored and "cd" waits for
    // the rest.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline is still delivered, before waiters learn that the output has
  // closed.
  if (!pending.empty()) lines_.push_back(pending);
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> Child::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so a line that did not match is not tested again.
  std::size_t checked = from;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (match(lines_[checked])) return lines_[checked];
    // Tested after the recorded lines, so output from a program that has already ended can still
    // match.
    if (closed_) return std::nullopt;
    // Waiting releases the mutex so the reader can add lines. If some arrived just as time ran
    // out, the loop goes round once more to check them.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked >= lines_.size()) return std::nullopt;
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A process can be collected only once, so the result is remembered for later calls and for the
  // destructor.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal follows the shell's convention: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Child::errors() const { return read_text(stderr_file_); }

// ---- DesktopSession ----

DesktopSession::DesktopSession(int width, int height) {
  // mkdtemp() replaces the X's in place, so it needs a writable string; the result becomes the
  // root.
  std::string tmpl = (fs::temp_directory_path() / "zorvi-desktop-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* d : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root_ / d);
  // The XDG rules want the runtime directory open to its owner alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // Xvfb picks a free display itself and names it on the descriptor once it accepts clients.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The write end's number goes on the command line, and passing it as `keep_fd` keeps that
  // descriptor open in the server.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                current_environment(), -1, root_ / "xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string number = read_announcement(fds[0], kSoon);
  ::close(fds[0]);
  // An announcement of "99" becomes display ":99" below.
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + read_text(root_ / "xvfb.log"));
  display_ = ":" + number;
  // Announced means listening; a first client that gets through means serving.
  if (!eventually([&] { return run({"xdotool", "getdisplaygeometry"}).code == 0; }))
    throw std::runtime_error("Xvfb on " + display_ + " takes no clients: " + read_text(root_ / "xvfb.log"));

  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])},
               current_environment(), -1, root_ / "dbus.log", fds[1]);
  ::close(fds[1]);
  bus_address_ = read_announcement(fds[0], kSoon);
  ::close(fds[0]);
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start: " + read_text(root_ / "dbus.log"));
}

DesktopSession::~DesktopSession() {
  end_group(bus_);
  end_group(xvfb_);
  // With an error code, a file that cannot be removed does not make the destructor throw.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Built from nothing rather than copied, so the developer's own display, bus and home do not reach
// the programs. PATH is taken over so that tools can be found.
std::vector<std::string> DesktopSession::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> out = {
      "DISPLAY=" + display_,
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      // GTK and WebKit keep caches for the life of the process; those are not the client's leaks.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  if (const char* path = std::getenv("PATH")) out.push_back(std::string("PATH=") + path);
  for (const auto& e : extra) out.push_back(e);
  return out;
}

// Applies the same settings to the test process itself, for code that runs inside it.
void DesktopSession::enter() const {
  for (const auto& e : env()) {
    // Splits at the first equals sign, because a value such as the bus address "unix:path=..."
    // contains more of them.
    auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

// Runs a tool to its end and returns its stdout and exit code. The output is drained before
// waitpid(), since a tool that filled the pipe would otherwise block while the test waited for it.
ToolResult DesktopSession::run(const std::vector<std::string>& argv) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env(), fds[1], root_ / "tools.log");
  ::close(fds[1]);
  ToolResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal is reported as -1 here, so a check for 0 fails.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> DesktopSession::windows_named(const std::string& title, const std::string& class_name) const {
  // The title is used as a regular expression; the anchors keep "Zorvi" from matching "Zorvi
  // Workspace".
  auto r = run({"xdotool", "search", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (!class_name.empty()) {
      // WM_CLASS(STRING) = "instance", "Class"
      auto wm_class = run({"xprop", "-id", line, "WM_CLASS"});
      // The equals sign before and the comma after pin the match to the instance name, not the
      // class that follows it. A window that vanished since the search gives no match and is
      // dropped.
      if (wm_class.out.find("= \"" + class_name + "\",") == std::string::npos) continue;
    }
    ids.push_back(line);
  }
  return ids;
}

std::optional<DesktopSession::Geometry> DesktopSession::geometry(const std::string& window_id) const {
  auto r = run({"xwininfo", "-id", window_id});
  if (r.code != 0) return std::nullopt;
  Geometry g;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](const char* key) -> std::optional<int> {
      auto at = line.find(key);
      if (at == std::string::npos) return std::nullopt;
      // atoi() skips the spaces after the key, so "Width: 2100" gives 2100.
      return std::atoi(line.c_str() + at + std::strlen(key));
    };
    if (auto v = value("Absolute upper-left X:")) g.x = *v;
    else if (auto v2 = value("Absolute upper-left Y:")) g.y = *v2;
    else if (auto v3 = value("Width:")) g.width = *v3;
    else if (auto v4 = value("Height:")) g.height = *v4;
    else if (auto v5 = value("Depth:")) g.depth = *v5;
    // Any other map state, such as a withdrawn window, does not set the flag.
    if (line.find("Map State: IsViewable") != std::string::npos) g.mapped = true;
  }
  return g;
}

std::string DesktopSession::focused_window() const {
  auto r = run({"xdotool", "getwindowfocus"});
  auto nl = r.out.find('\n');
  // The id is printed in the same decimal form as the search results, so the two can be compared
  // as strings.
  return nl == std::string::npos ? r.out : r.out.substr(0, nl);
}

bool DesktopSession::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition runs at least once and gets a last try after the
    // final sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace zorvi::desktop_testing
