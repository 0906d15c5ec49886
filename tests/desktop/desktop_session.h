#pragma once
// A private desktop for one test: a virtual X server (Xvfb), a D-Bus session bus and fresh home
// folders, with helpers to run programs in it and read what they print.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::desktop_testing {

using namespace std::chrono_literals;

// Generous bounds for things that happen "soon" on a loaded CI machine; a test never waits for
// them when they come early.
inline constexpr std::chrono::milliseconds kSoon = 30s;

// A child process; its standard output is read line by line, standard error goes to a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& stderr_file);
  ~Child();  // ends it (SIGTERM, then SIGKILL) when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line from line number `from` on (so far or to come) that satisfies `match`.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = kSoon, std::size_t from = 0);
  // The exit code, or nothing when it has not ended in time (a signal counts as 128 + number).
  std::optional<int> wait(std::chrono::milliseconds timeout = kSoon);
  std::vector<std::string> lines() const;
  std::string errors() const;
  pid_t pid() const { return pid_; }

 private:
  void read_output(int fd);
  pid_t pid_ = -1;
  std::filesystem::path stderr_file_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::optional<int> status_;
};

struct ToolResult {
  int code = -1;
  std::string out;
};

class DesktopSession {
 public:
  DesktopSession(int width = 1920, int height = 1080);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string display() const { return display_; }
  // The environment of a program on this desktop: DISPLAY, the bus, HOME and the XDG folders.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  // Points this process at the desktop (for a backend running in the test itself).
  void enter() const;

  // Runs a tool (xdotool, xwininfo, import, convert) to completion on this desktop.
  ToolResult run(const std::vector<std::string>& argv) const;

  // X windows by exact title (and WM_CLASS instance name, when given); empty when there is none.
  std::vector<std::string> windows_named(const std::string& title, const std::string& class_name = {}) const;
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    int depth = 0;
  };
  std::optional<Geometry> geometry(const std::string& window_id) const;
  std::string focused_window() const;
  // Polls `condition` until it holds, for things the test can only observe from outside.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kSoon) const;

 private:
  std::filesystem::path root_;
  std::string display_;
  std::string bus_address_;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

}  // namespace zorvi::desktop_testing
