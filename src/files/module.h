#pragma once
// Local file access: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_FILES_COMMANDS(X)      \
  X(ASYNC, app_files_execute)        \
  X(ASYNC, app_file_grants_list)     \
  X(ASYNC, app_file_grant_pick)      \
  X(ASYNC, app_file_grant_revoke)    \
  X(ASYNC, app_file_grant_set_write) \
  X(ASYNC, begin_file_export)        \
  X(ASYNC, append_file_export_chunk) \
  X(ASYNC, finish_file_export)       \
  X(ASYNC, cancel_file_export)       \
  X(ASYNC, save_file)

ZORVI_DECLARE_COMMANDS(ZORVI_FILES_COMMANDS)

namespace zorvi::files {

std::expected<void, std::string> install_states(platform::App& app);
void window_released(platform::App& app, std::string_view label);

inline constexpr std::array kCommands{ZORVI_FILES_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"files", kCommands, {.install_states = &install_states, .window_released = &window_released}};

}  // namespace zorvi::files
