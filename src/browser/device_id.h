#pragma once
// This desktop's identity as a browser device: stored in browser-device-id, created once.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "platform/app.h"

namespace zorvi::browser {

inline constexpr std::string_view kDeviceIdFile = "browser-device-id";
inline constexpr std::string_view kPersistFailed = "[browser] failed to persist device id to {}: {}";

// "desktop-browser:" + nanoseconds since the epoch (0 before it) + process id, both lower-case hex.
std::string generate_browser_device_id(base::SystemTime now, std::uint32_t pid);

// The stored identity (trimmed), or a new one that is then stored in `app_data_dir` (when known).
// Never fails; a failed write is reported on standard error only.
std::string load_or_create_device_id(const std::optional<std::filesystem::path>& app_data_dir,
                                     base::SystemTime now, std::uint32_t pid);

// The same with the application's data folder, the system clock and this process.
std::string load_or_create_browser_device_id(platform::App& app);

// A value computed by the first caller; concurrent first callers wait for it, and it never
// changes afterwards.
class DeviceIdCell {
 public:
  template <class F>
  const std::string& get(F&& compute) {
    std::call_once(once_, [&] { value_ = std::forward<F>(compute)(); });
    return value_;
  }

 private:
  std::once_flag once_;
  std::string value_;
};

// The process-wide cell, shared by the command and the bridge start.
DeviceIdCell& device_id_cell();

}  // namespace zorvi::browser
