#pragma once
// The agent browser bridge: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_BROWSER_COMMANDS(X)  \
  X(SYNC, browser_bridge_status)   \
  X(SYNC, browser_bridge_agent)    \
  X(SYNC, device_resume)           \
  X(SYNC, device_paused)           \
  X(SYNC, browser_device_id)       \
  X(SYNC, browser_settings_get)    \
  X(SYNC, browser_settings_set)    \
  X(ASYNC, browser_check)          \
  X(ASYNC, check_node_npm)         \
  X(ASYNC, browser_install)        \
  X(ASYNC, browser_run)            \
  X(ASYNC, browser_vault_save)     \
  X(ASYNC, browser_vault_delete)   \
  X(ASYNC, browser_vault_list)     \
  X(ASYNC, browser_bridge_start)   \
  X(ASYNC, browser_bridge_refresh) \
  X(ASYNC, browser_bridge_stop)    \
  X(ASYNC, device_pause)

ZORVI_DECLARE_COMMANDS(ZORVI_BROWSER_COMMANDS)

namespace zorvi::browser {

void start(platform::App& app);
void exit(platform::App& app);

inline constexpr std::array kCommands{ZORVI_BROWSER_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"browser", kCommands, {.start = &start, .exit = &exit}};

}  // namespace zorvi::browser
