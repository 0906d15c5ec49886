#pragma once
// What the benchmarks that start the client and its bare peer share: a home of XDG folders for
// each run under one temporary folder, the start of a program on pipes, and the median they
// report.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::bench {

class BenchHomes {
 public:
  // Under a new private folder in the system's temporary folder; nullopt when none could be made.
  static std::optional<BenchHomes> make(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return BenchHomes(pattern);
  }
  BenchHomes(BenchHomes&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  BenchHomes(const BenchHomes&) = delete;
  BenchHomes& operator=(const BenchHomes&) = delete;
  BenchHomes& operator=(BenchHomes&&) = delete;
  ~BenchHomes() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // The environment of a run whose folders live in the home `name` (made on first use).
  std::vector<std::string> env_for(const std::string& name) const {
    namespace fs = std::filesystem;
    fs::path home = root_ / name;
    for (const char* d : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {"HOME=" + (home / "home").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "runtime").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }

 private:
  explicit BenchHomes(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Starts argv[0] with `in` as its standard input, `out` as its standard output and standard error
// on /dev/null; `begin` is taken just before the start. The caller's pipes are close-on-exec.
// posix_spawn's result.
inline int spawn_on_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                          pid_t& pid, std::chrono::steady_clock::time_point& begin) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  begin = std::chrono::steady_clock::now();
  int spawned = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace zorvi::bench
