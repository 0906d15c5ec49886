/*
 * Works out which folder or bundle the application runs from and describes it for display.
 * inspect_install_location takes the executable path and HOME as arguments and touches no file
 * system, so it gives the same result for the same input; running_executable and
 * home_from_environment read the real values for it.
 */
#include "shell/install_location.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/utf8.h"

namespace zorvi::shell {

platform::OrderedJson InstallLocation::to_json() const {
  return platform::OrderedJson{{"path", path},
                               {"read_only", read_only},
                               {"parent_writable", parent_writable},
                               {"translocated", translocated},
                               {"on_mounted_volume", on_mounted_volume},
                               {"quarantined", quarantined},
                               {"mount_point", mount_point},
                               {"fs_type", fs_type}};
}

namespace {

// An absolute path yields its root first: "/Volumes/Disk" becomes "/", "Volumes", "Disk".
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) out.push_back(part.native());
  return out;
}

bool ends_with_contents_macos(const std::filesystem::path& folder) {
  auto parts = components(folder);
  return parts.size() >= 2 && parts[parts.size() - 2] == "Contents" && parts.back() == "MacOS";
}

// "~" for HOME itself, "~/rest" below it; a longer name that merely starts with HOME's text is
// another folder and stays as it is.
std::string shorten_home(const std::string& path, const std::string& home) {
  // With HOME "/home/u/" the prefix becomes "/home/u": "/home/u/app" turns into "~/app", while
  // "/home/u2/app" is left alone.
  if (home.empty()) return path;
  std::string prefix = home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (path == prefix || path == home) return "~";
  // For a HOME of "/" the slash must be dropped, because the next test expects a slash right after
  // the prefix; "/opt/app" then gives "~/opt/app".
  if (prefix == "/") prefix.clear();
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')
    return "~" + path.substr(prefix.size());
  return path;
}

}  // namespace

InstallLocation inspect_install_location(const std::optional<std::filesystem::path>& executable,
                                         const std::optional<std::string>& home) {
  InstallLocation fallback;
  if (!executable || executable->empty()) return fallback;
  std::filesystem::path location = executable->parent_path();
  // A bare file name has no parent folder, so the location counts as unknown.
  if (location.empty()) return fallback;
  if (ends_with_contents_macos(location)) {
    auto contents = location.parent_path();
    auto bundle = contents.parent_path();
    // A relative "Contents/MacOS" has no folder above it to serve as the bundle.
    if (contents.empty() || bundle.empty() || bundle == contents) return fallback;
    location = bundle;
  }

  InstallLocation result;
  auto parts = components(location);
  for (const auto& part : parts)
    if (part == "AppTranslocation") result.translocated = true;
  // Index 1 is the first name below the root, so a relative path or a deeper folder called Volumes
  // does not count.
  result.on_mounted_volume = location.has_root_directory() && parts.size() >= 2 && parts[1] == "Volumes";

  // Shortened last, after the tests above have seen the full path.
  result.path = base::utf8_lossy(location.native());
  if (home) result.path = shorten_home(result.path, base::utf8_lossy(*home));
  return result;
}

std::optional<std::filesystem::path> running_executable() {
  // The error_code overload reports failure without throwing.
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe;
}

std::optional<std::string> home_from_environment() {
  // A HOME that is set but empty comes back as an empty string, which shorten_home treats as no
  // home.
  if (const char* value = std::getenv("HOME")) return std::string(value);
  return std::nullopt;
}

}  // namespace zorvi::shell
