#pragma once
// Where the application is installed, as the front end shows it.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace zorvi::shell {

struct InstallLocation {
  std::string path;
  bool read_only = false;
  bool parent_writable = true;
  bool translocated = false;
  bool on_mounted_volume = false;
  bool quarantined = false;
  std::string mount_point;
  std::string fs_type;

  // The eight keys, always all of them, in this order.
  platform::OrderedJson to_json() const;
  bool operator==(const InstallLocation&) const = default;
};

// From the executable's path (nothing: unknown) and the value of HOME (nothing: unset). The
// location is the executable's folder, or the bundle two levels above a ".../Contents/MacOS"
// folder; HOME is shortened to "~" only where it ends at a path component.
InstallLocation inspect_install_location(const std::optional<std::filesystem::path>& executable,
                                         const std::optional<std::string>& home);

// The running executable (/proc/self/exe), nothing when the system cannot tell.
std::optional<std::filesystem::path> running_executable();
// HOME, nothing when unset.
std::optional<std::string> home_from_environment();

}  // namespace zorvi::shell
