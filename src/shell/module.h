#pragma once
// The shell: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_SHELL_COMMANDS(X)      \
  X(SYNC, greet)                     \
  X(SYNC, get_platform)              \
  X(SYNC, get_platform_info)         \
  X(SYNC, get_install_location)      \
  X(SYNC, os_permission_status)      \
  X(SYNC, open_permission_settings)  \
  X(SYNC, frontmost_app)             \
  X(SYNC, set_telemetry_user)        \
  X(SYNC, set_telemetry_dev_mode)    \
  X(SYNC, launcher_submit)           \
  X(SYNC, launcher_hide)             \
  X(SYNC, launcher_shortcut_get)     \
  X(SYNC, launcher_shortcut_set)     \
  X(SYNC, launcher_shortcut_default) \
  X(SYNC, set_tray_menu)             \
  X(SYNC, take_pending_app_link)     \
  X(SYNC, take_pending_magic_link)

ZORVI_DECLARE_COMMANDS(ZORVI_SHELL_COMMANDS)

namespace zorvi::shell {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{ZORVI_SHELL_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"shell", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::shell
