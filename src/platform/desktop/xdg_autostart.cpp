/*
 * Turns launch at login on and off by writing or deleting one desktop entry, and reports its state
 * from that file alone. Each operation works out the path first and passes on the error if that
 * fails.
 */
#include "platform/desktop/xdg_autostart.h"

#include <system_error>

#include "base/file_util.h"
#include "base/try.h"
#include "platform/desktop/desktop_entry.h"

namespace zorvi::platform::desktop {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> DesktopAutostart::entry_path() const {
  // The application-data folder is $XDG_CONFIG_HOME/<identifier>; autostart sits beside it.
  auto data = paths_.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return data->parent_path() / "autostart" / (identifier_ + ".desktop");
}

Status DesktopAutostart::enable() {
  ZORVI_TRY(path, entry_path());
  ZORVI_TRY(exe, paths_.executable_path());
  // The entry's text is complete before anything on disk is touched, so a failure up to here
  // leaves an existing entry as it was.
  ZORVI_TRY(entry, autostart_entry(name_, exe.string()));
  ZORVI_TRY(made, base::ensure_directories(path.parent_path()));
  return base::atomic_replace(path, entry);
}

Status DesktopAutostart::disable() {
  ZORVI_TRY(path, entry_path());
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return std::unexpected("the login entry could not be removed: " + ec.message());
  return {};
}

std::expected<bool, std::string> DesktopAutostart::is_enabled() const {
  ZORVI_TRY(path, entry_path());
  std::error_code ec;
  bool exists = fs::is_regular_file(path, ec);
  // A missing entry is the ordinary "off" answer, not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected("the login entry could not be read: " + ec.message());
  return exists;
}

}  // namespace zorvi::platform::desktop
