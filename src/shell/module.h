#pragma once
// The shell: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(greet);
ZORVI_SYNC_COMMAND(get_platform);
ZORVI_SYNC_COMMAND(get_platform_info);
ZORVI_SYNC_COMMAND(get_install_location);
ZORVI_SYNC_COMMAND(os_permission_status);
ZORVI_SYNC_COMMAND(open_permission_settings);
ZORVI_SYNC_COMMAND(frontmost_app);
ZORVI_SYNC_COMMAND(set_telemetry_user);
ZORVI_SYNC_COMMAND(set_telemetry_dev_mode);
ZORVI_SYNC_COMMAND(launcher_submit);
ZORVI_SYNC_COMMAND(launcher_hide);
ZORVI_SYNC_COMMAND(launcher_shortcut_get);
ZORVI_SYNC_COMMAND(launcher_shortcut_set);
ZORVI_SYNC_COMMAND(launcher_shortcut_default);
ZORVI_SYNC_COMMAND(set_tray_menu);
ZORVI_SYNC_COMMAND(take_pending_app_link);
ZORVI_SYNC_COMMAND(take_pending_magic_link);

}  // namespace zorvi::commands

namespace zorvi::shell {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(greet),
    ZORVI_SYNC_ENTRY(get_platform),
    ZORVI_SYNC_ENTRY(get_platform_info),
    ZORVI_SYNC_ENTRY(get_install_location),
    ZORVI_SYNC_ENTRY(os_permission_status),
    ZORVI_SYNC_ENTRY(open_permission_settings),
    ZORVI_SYNC_ENTRY(frontmost_app),
    ZORVI_SYNC_ENTRY(set_telemetry_user),
    ZORVI_SYNC_ENTRY(set_telemetry_dev_mode),
    ZORVI_SYNC_ENTRY(launcher_submit),
    ZORVI_SYNC_ENTRY(launcher_hide),
    ZORVI_SYNC_ENTRY(launcher_shortcut_get),
    ZORVI_SYNC_ENTRY(launcher_shortcut_set),
    ZORVI_SYNC_ENTRY(launcher_shortcut_default),
    ZORVI_SYNC_ENTRY(set_tray_menu),
    ZORVI_SYNC_ENTRY(take_pending_app_link),
    ZORVI_SYNC_ENTRY(take_pending_magic_link),
};

inline constexpr platform::Module kModule{"shell", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::shell
