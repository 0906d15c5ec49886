/*
 * Maps the front end's permission keys to enum values by exact comparison; any other text,
 * including an empty one, becomes an error quoting it.
 */
#include "shell/os_permission.h"

#include "base/strcat.h"

namespace zorvi::shell {

std::expected<OsPermission, std::string> parse_os_permission(std::string_view text) {
  if (text == "accessibility") return OsPermission::Accessibility;
  if (text == "screen_recording") return OsPermission::ScreenRecording;
  if (text == "full_disk_access") return OsPermission::FullDiskAccess;
  return std::unexpected(base::fmt(kUnknownPermission, text));
}

}  // namespace zorvi::shell
