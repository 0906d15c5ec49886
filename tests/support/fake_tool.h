#pragma once
// The compiled fake (fake_tool.c) installed under the names it plays, and its recorded calls: for
// tests of code that starts other programs.
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/nul_separated.h"
#include "support/folder_wait.h"

namespace zorvi::testsupport {

namespace fs = std::filesystem;

struct FakeCall {
  int pid = 0;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "KEY=value"
  std::optional<std::string> input;
  bool done = false;
  std::string cmdline;  // /proc/<pid>/cmdline as recorded, NUL-separated
  std::string environ;  // /proc/<pid>/environ as recorded

  std::vector<std::string> args() const { return {argv.begin() + (argv.empty() ? 0 : 1), argv.end()}; }
  std::optional<std::string> env_value(std::string_view key) const {
    for (const auto& e : env)
      if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
        return e.substr(key.size() + 1);
    return std::nullopt;
  }
};

using base::split_nul;

class FakeTool {
 public:
  // A copy of the fake at `path`, following `behaviour`.
  FakeTool(fs::path path, const std::string& behaviour = "") : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    fs::copy_file(ZORVI_FAKE_TOOL, path_, fs::copy_options::overwrite_existing);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(path_.string() + ".calls");  // there to be watched before the first call
    behave(behaviour);
  }
  const fs::path& path() const { return path_; }

  void behave(const std::string& behaviour) const {
    EXPECT_TRUE(base::atomic_replace(fs::path(path_.string() + ".behaviour"), behaviour).has_value());
  }

  // Every call so far, in the order they started.
  std::vector<FakeCall> calls() const {
    std::vector<std::pair<long long, FakeCall>> found;
    std::error_code ec;
    for (fs::directory_iterator it(path_.string() + ".calls", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".")) continue;  // a record still being made
      FakeCall call;
      call.pid = std::stoi(it->path().filename().string());
      call.cmdline = base::read_file(it->path() / "argv").value_or("");
      call.environ = base::read_file(it->path() / "environ").value_or("");
      call.argv = split_nul(call.cmdline);
      call.env = split_nul(call.environ);
      if (auto in = base::read_file(it->path() / "stdin")) call.input = *in;
      call.done = fs::exists(it->path() / "done");
      // The start time the call wrote, in monotonic nanoseconds.
      long long started = std::atoll(base::read_file(it->path() / "started").value_or("0").c_str());
      found.emplace_back(started, std::move(call));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FakeCall> out;
    for (auto& [time, call] : found) out.push_back(std::move(call));
    return out;
  }
  std::size_t call_count() const { return calls().size(); }

  // Waits until the calls so far satisfy `done`: a call's record is renamed into the calls folder,
  // which is watched for that.
  template <class Done>
  bool wait_for(Done done) const {
    return wait_for_folder(path_.string() + ".calls", [&] { return done(calls()); });
  }
  bool wait_for_calls(std::size_t n) const {
    return wait_for([n](const std::vector<FakeCall>& calls) { return calls.size() >= n; });
  }

 private:
  fs::path path_;
};

namespace detail {

// Waits on a pidfd of `pid` until it reports one of `events`; a process already gone has none to
// open. The bound only keeps a broken test from hanging the suite.
inline bool wait_on_pidfd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0 && (p.revents & (events | POLLHUP)) != 0;
}

inline int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

}  // namespace detail

// True once no process has the id any more (it ended and was reaped), waiting up to 20 s. Newer
// kernels hang up a pidfd when its process is reaped; older ones only tell the exit, so from then
// on the id is looked up again whenever the hang-up has not come within a short while.
inline bool process_gone(int pid) {
  int fd = detail::open_pidfd(pid);
  if (fd < 0) return errno == ESRCH;
  bool gone = false;
  if (detail::wait_on_pidfd(fd, POLLIN, 20000)) {
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) detail::wait_on_pidfd(fd, 0, 10);
    }
  }
  ::close(fd);
  return gone;
}

// True once the process no longer runs: gone, or a zombie that its (new) parent has yet to reap.
// A pidfd turns readable when its process exits.
inline bool process_dead(int pid) {
  int fd = detail::open_pidfd(pid);
  if (fd < 0) return errno == ESRCH;
  bool dead = detail::wait_on_pidfd(fd, POLLIN, 20000);
  ::close(fd);
  return dead;
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::atomic_replace(path, text).has_value());
}

}  // namespace zorvi::testsupport
