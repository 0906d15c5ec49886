#pragma once
// Scheduled tasks: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_SCHEDULER_COMMANDS(X)\
  X(SYNC, tasks_list)            \
  X(SYNC, task_create)           \
  X(SYNC, task_update)           \
  X(SYNC, task_edit)             \
  X(SYNC, task_delete)           \
  X(SYNC, task_set_prompt)       \
  X(SYNC, task_set_enabled)      \
  X(SYNC, tasks_get_settings)    \
  X(SYNC, tasks_set_settings)    \
  X(SYNC, tasks_set_active_user) \
  X(ASYNC, task_run_now)

ZORVI_DECLARE_COMMANDS(ZORVI_SCHEDULER_COMMANDS)

namespace zorvi::scheduler {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{ZORVI_SCHEDULER_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"scheduler", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::scheduler
