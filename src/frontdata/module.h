#pragma once
// Front-end data services: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_FRONTDATA_COMMANDS(X)       \
  X(ASYNC, memory_spill_open)             \
  X(ASYNC, memory_spill_begin)            \
  X(ASYNC, memory_spill_append)           \
  X(ASYNC, memory_spill_finish)           \
  X(ASYNC, memory_spill_read)             \
  X(ASYNC, memory_spill_remove)           \
  X(ASYNC, memory_spill_clear)            \
  X(ASYNC, save_artefact)                 \
  X(ASYNC, read_artefact_data)            \
  X(ASYNC, resolve_artefact_download_url) \
  X(ASYNC, resolve_meeting_audio_url)     \
  X(ASYNC, capture_view_snapshot)

ZORVI_DECLARE_COMMANDS(ZORVI_FRONTDATA_COMMANDS)

namespace zorvi::frontdata {

std::expected<void, std::string> install_states(platform::App& app);
void window_released(platform::App& app, std::string_view label);

inline constexpr std::array kCommands{ZORVI_FRONTDATA_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"frontdata", kCommands, {.install_states = &install_states, .window_released = &window_released}};

}  // namespace zorvi::frontdata
