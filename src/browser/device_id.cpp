/*
 * Supplies the device id: the stored one if it is usable, otherwise a new one built from the clock
 * and the process id and then written back. Failing to store it is reported on stderr but never
 * keeps the caller from getting an id. Callers share one process-wide cell, which is given the
 * loading function.
 */
#include "browser/device_id.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/strcat.h"
#include "base/utf8.h"

namespace zorvi::browser {

namespace {

// A 64-bit value has at most 16 hex digits, so the buffer always suffices. std::to_chars adds no
// terminator, hence the string is built from the range.
std::string hex(std::uint64_t value) {
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  return std::string(buf, end);
}

}  // namespace

std::string generate_browser_device_id(base::SystemTime now, std::uint32_t pid) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 counts as zero instead of wrapping to a huge number.
  std::uint64_t nanos = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  // The parts are joined without padding or separator: 255 nanoseconds and pid 16 give
  // "desktop-browser:ff10".
  return "desktop-browser:" + hex(nanos) + hex(pid);
}

std::string load_or_create_device_id(const std::optional<std::filesystem::path>& app_data_dir,
                                     base::SystemTime now, std::uint32_t pid) {
  if (app_data_dir) {
    auto path = *app_data_dir / kDeviceIdFile;
    if (auto text = base::read_file(path, base::kSettingsFileLimit); text && base::is_valid_utf8(*text)) {
      auto trimmed = base::trim_unicode_whitespace(*text);
      // A blank file counts as having no id and is overwritten below.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  std::string id = generate_browser_device_id(now, pid);
  if (app_data_dir) {
    auto path = *app_data_dir / kDeviceIdFile;
    (void)base::ensure_directories(*app_data_dir);
    // If this fails, the new id is still returned, but the next load finds nothing stored and
    // makes a different one.
    if (auto written = base::replace_file(path, id, {.new_file_mode = 0644}); !written) {
      std::string reason = std::generic_category().message(written.error().error);
      std::fputs((base::fmt(kPersistFailed, path.string(), reason) + "\n").c_str(), stderr);
    }
  }
  return id;
}

std::string load_or_create_browser_device_id(platform::App& app) {
  std::optional<std::filesystem::path> folder;
  // Without a path service or a data folder, `folder` stays empty and the id is made without being
  // saved.
  if (const auto* paths = app.services().paths) {
    if (auto dir = paths->app_data_dir()) folder = *dir;
  }
  return load_or_create_device_id(folder, std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()));
}

DeviceIdCell& device_id_cell() {
  static DeviceIdCell cell;
  return cell;
}

}  // namespace zorvi::browser
