#pragma once
// What the benchmarks that start the client and its bare peer share: a home of XDG folders for
// each run under one temporary folder, and the median they report.
#include <stdlib.h>

#include <algorithm>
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

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace zorvi::bench
