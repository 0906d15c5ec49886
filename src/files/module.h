#pragma once
// Local file access: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_ASYNC_COMMAND(app_files_execute);
ZORVI_ASYNC_COMMAND(app_file_grants_list);
ZORVI_ASYNC_COMMAND(app_file_grant_pick);
ZORVI_ASYNC_COMMAND(app_file_grant_revoke);
ZORVI_ASYNC_COMMAND(app_file_grant_set_write);
ZORVI_ASYNC_COMMAND(begin_file_export);
ZORVI_ASYNC_COMMAND(append_file_export_chunk);
ZORVI_ASYNC_COMMAND(finish_file_export);
ZORVI_ASYNC_COMMAND(cancel_file_export);
ZORVI_ASYNC_COMMAND(save_file);

}  // namespace zorvi::commands

namespace zorvi::files {

std::expected<void, std::string> install_states(platform::App& app);
void window_released(platform::App& app, std::string_view label);

inline constexpr std::array kCommands{
    ZORVI_ASYNC_ENTRY(app_files_execute),
    ZORVI_ASYNC_ENTRY(app_file_grants_list),
    ZORVI_ASYNC_ENTRY(app_file_grant_pick),
    ZORVI_ASYNC_ENTRY(app_file_grant_revoke),
    ZORVI_ASYNC_ENTRY(app_file_grant_set_write),
    ZORVI_ASYNC_ENTRY(begin_file_export),
    ZORVI_ASYNC_ENTRY(append_file_export_chunk),
    ZORVI_ASYNC_ENTRY(finish_file_export),
    ZORVI_ASYNC_ENTRY(cancel_file_export),
    ZORVI_ASYNC_ENTRY(save_file),
};

inline constexpr platform::Module kModule{"files", kCommands, {.install_states = &install_states, .window_released = &window_released}};

}  // namespace zorvi::files
