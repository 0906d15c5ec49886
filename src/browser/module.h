#pragma once
// The agent browser bridge: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(browser_bridge_status);
ZORVI_SYNC_COMMAND(browser_bridge_agent);
ZORVI_SYNC_COMMAND(device_resume);
ZORVI_SYNC_COMMAND(device_paused);
ZORVI_SYNC_COMMAND(browser_device_id);
ZORVI_SYNC_COMMAND(browser_settings_get);
ZORVI_SYNC_COMMAND(browser_settings_set);
ZORVI_ASYNC_COMMAND(browser_check);
ZORVI_ASYNC_COMMAND(check_node_npm);
ZORVI_ASYNC_COMMAND(browser_install);
ZORVI_ASYNC_COMMAND(browser_run);
ZORVI_ASYNC_COMMAND(browser_vault_save);
ZORVI_ASYNC_COMMAND(browser_vault_delete);
ZORVI_ASYNC_COMMAND(browser_vault_list);
ZORVI_ASYNC_COMMAND(browser_bridge_start);
ZORVI_ASYNC_COMMAND(browser_bridge_refresh);
ZORVI_ASYNC_COMMAND(browser_bridge_stop);
ZORVI_ASYNC_COMMAND(device_pause);

}  // namespace zorvi::commands

namespace zorvi::browser {

void start(platform::App& app);
void exit(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(browser_bridge_status),
    ZORVI_SYNC_ENTRY(browser_bridge_agent),
    ZORVI_SYNC_ENTRY(device_resume),
    ZORVI_SYNC_ENTRY(device_paused),
    ZORVI_SYNC_ENTRY(browser_device_id),
    ZORVI_SYNC_ENTRY(browser_settings_get),
    ZORVI_SYNC_ENTRY(browser_settings_set),
    ZORVI_ASYNC_ENTRY(browser_check),
    ZORVI_ASYNC_ENTRY(check_node_npm),
    ZORVI_ASYNC_ENTRY(browser_install),
    ZORVI_ASYNC_ENTRY(browser_run),
    ZORVI_ASYNC_ENTRY(browser_vault_save),
    ZORVI_ASYNC_ENTRY(browser_vault_delete),
    ZORVI_ASYNC_ENTRY(browser_vault_list),
    ZORVI_ASYNC_ENTRY(browser_bridge_start),
    ZORVI_ASYNC_ENTRY(browser_bridge_refresh),
    ZORVI_ASYNC_ENTRY(browser_bridge_stop),
    ZORVI_ASYNC_ENTRY(device_pause),
};

inline constexpr platform::Module kModule{"browser", kCommands, {.start = &start, .exit = &exit}};

}  // namespace zorvi::browser
