#pragma once
// Scheduled tasks: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(tasks_list);
ZORVI_SYNC_COMMAND(task_create);
ZORVI_SYNC_COMMAND(task_update);
ZORVI_SYNC_COMMAND(task_edit);
ZORVI_SYNC_COMMAND(task_delete);
ZORVI_SYNC_COMMAND(task_set_prompt);
ZORVI_SYNC_COMMAND(task_set_enabled);
ZORVI_SYNC_COMMAND(tasks_get_settings);
ZORVI_SYNC_COMMAND(tasks_set_settings);
ZORVI_SYNC_COMMAND(tasks_set_active_user);
ZORVI_ASYNC_COMMAND(task_run_now);

}  // namespace zorvi::commands

namespace zorvi::scheduler {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(tasks_list),
    ZORVI_SYNC_ENTRY(task_create),
    ZORVI_SYNC_ENTRY(task_update),
    ZORVI_SYNC_ENTRY(task_edit),
    ZORVI_SYNC_ENTRY(task_delete),
    ZORVI_SYNC_ENTRY(task_set_prompt),
    ZORVI_SYNC_ENTRY(task_set_enabled),
    ZORVI_SYNC_ENTRY(tasks_get_settings),
    ZORVI_SYNC_ENTRY(tasks_set_settings),
    ZORVI_SYNC_ENTRY(tasks_set_active_user),
    ZORVI_ASYNC_ENTRY(task_run_now),
};

inline constexpr platform::Module kModule{"scheduler", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::scheduler
