/*
 * Works out the application's folders from environment variables, the user database and /proc. The
 * data, local data and cache folders go through base, which falls back to home_dir, and the log
 * folder hangs below the local data folder. Paths are only computed, never created, so a returned
 * folder may not exist yet.
 */
#include "platform/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace zorvi::platform {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> XdgPathService::home_dir() const {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  // Reached when HOME is unset, empty or relative. The entry lives in storage that later lookups
  // may overwrite, so its folder is copied at once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::unexpected("the home folder could not be found");
}

std::expected<fs::path, std::string> XdgPathService::base(const char* variable, const char* fallback) const {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* v = std::getenv(variable); v && *v == '/') return fs::path(v) / identifier_;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  // With home /home/u, fallback .cache and identifier app, this gives /home/u/.cache/app.
  return *home / fallback / identifier_;
}

// Application data lives under the config base; only the local data folder uses XDG_DATA_HOME.
std::expected<fs::path, std::string> XdgPathService::app_data_dir() const { return base("XDG_CONFIG_HOME", ".config"); }
std::expected<fs::path, std::string> XdgPathService::app_local_data_dir() const {
  return base("XDG_DATA_HOME", ".local/share");
}
std::expected<fs::path, std::string> XdgPathService::app_cache_dir() const { return base("XDG_CACHE_HOME", ".cache"); }
std::expected<fs::path, std::string> XdgPathService::app_log_dir() const {
  auto local = app_local_data_dir();
  if (!local) return local;
  return *local / "logs";
}

std::expected<fs::path, std::string> XdgPathService::executable_path() const {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the executable path could not be read: " + ec.message());
  return p;
}

std::expected<fs::path, std::string> XdgPathService::resource_dir() const {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

}  // namespace zorvi::platform
