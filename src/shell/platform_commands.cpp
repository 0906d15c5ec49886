// The shell's own answers about the platform it runs on, and the greeting.
#include "base/strcat.h"
#include "context/app_context.h"
#include "platform/arguments.h"
#include "shell/module.h"
#include "shell/install_location.h"
#include "shell/os_permission.h"

namespace zorvi::shell {
// The front end is built for this platform name; the answers below follow it.
inline constexpr std::string_view kPlatformName = "windows";
// The placeholder takes the caller's name unchanged: "Ada" gives "Hello, Ada!" and the rest of the
// sentence.
inline constexpr std::string_view kGreeting = "Hello, {}! This greeting comes from the native side.";
inline constexpr std::string_view kSettingsPaneUnsupported =
    "Opening this permission's settings pane is only supported on macOS.";
}  // namespace zorvi::shell

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::Json;

void greet(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, name, platform::read_argument<std::string>(request, "name"));
  request.reply.resolve(base::fmt(shell::kGreeting, name));
}

void get_platform(App&, CommandRequest& request) { request.reply.resolve(std::string(shell::kPlatformName)); }

// The version comes from the application context's package data, so it follows the context the app
// was built with.
void get_platform_info(App& app, CommandRequest& request) {
  request.reply.resolve(
      Json{{"os", std::string(shell::kPlatformName)}, {"app_version", app.context().package.version.to_string()}});
}

// Answers null as a success, so the caller sees no value instead of an error.
void frontmost_app(App&, CommandRequest& request) { request.reply.resolve(nullptr); }

// The path service decides when it exists: if it cannot name the executable, the value stays empty
// and running_executable is not tried. That fallback serves only an application without the
// service. The inspection therefore has to accept an empty path.
void get_install_location(App& app, CommandRequest& request) {
  std::optional<std::filesystem::path> executable;
  if (const auto* paths = app.services().paths) {
    if (auto exe = paths->executable_path()) executable = *exe;
  } else {
    executable = shell::running_executable();
  }
  request.reply.resolve(shell::inspect_install_location(executable, shell::home_from_environment()).to_json());
}

// An unrecognized key is an ordinary answer here, not a rejection: "accessibility" resolves to
// "not_applicable" and "camera" to "unknown".
void os_permission_status(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, permission, platform::read_argument<std::string>(request, "permission"));
  request.reply.resolve(shell::parse_os_permission(permission) ? "not_applicable" : "unknown");
}

// Once the argument is read, both outcomes reject. The key is still parsed first so that "camera"
// reports an unknown permission key, while "accessibility" reports that the settings pane is
// unsupported.
void open_permission_settings(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, permission,
                 platform::read_argument<std::string>(request, "permission"));
  auto parsed = shell::parse_os_permission(permission);
  if (!parsed) return request.reply.reject(std::string_view(parsed.error()));
  request.reply.reject(shell::kSettingsPaneUnsupported);
}

}  // namespace zorvi::commands
