#pragma once
// Front-end data services: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_ASYNC_COMMAND(memory_spill_open);
ZORVI_ASYNC_COMMAND(memory_spill_begin);
ZORVI_ASYNC_COMMAND(memory_spill_append);
ZORVI_ASYNC_COMMAND(memory_spill_finish);
ZORVI_ASYNC_COMMAND(memory_spill_read);
ZORVI_ASYNC_COMMAND(memory_spill_remove);
ZORVI_ASYNC_COMMAND(memory_spill_clear);
ZORVI_ASYNC_COMMAND(save_artefact);
ZORVI_ASYNC_COMMAND(read_artefact_data);
ZORVI_ASYNC_COMMAND(resolve_artefact_download_url);
ZORVI_ASYNC_COMMAND(resolve_meeting_audio_url);
ZORVI_ASYNC_COMMAND(capture_view_snapshot);

}  // namespace zorvi::commands

namespace zorvi::frontdata {

std::expected<void, std::string> install_states(platform::App& app);
void window_released(platform::App& app, std::string_view label);

inline constexpr std::array kCommands{
    ZORVI_ASYNC_ENTRY(memory_spill_open),
    ZORVI_ASYNC_ENTRY(memory_spill_begin),
    ZORVI_ASYNC_ENTRY(memory_spill_append),
    ZORVI_ASYNC_ENTRY(memory_spill_finish),
    ZORVI_ASYNC_ENTRY(memory_spill_read),
    ZORVI_ASYNC_ENTRY(memory_spill_remove),
    ZORVI_ASYNC_ENTRY(memory_spill_clear),
    ZORVI_ASYNC_ENTRY(save_artefact),
    ZORVI_ASYNC_ENTRY(read_artefact_data),
    ZORVI_ASYNC_ENTRY(resolve_artefact_download_url),
    ZORVI_ASYNC_ENTRY(resolve_meeting_audio_url),
    ZORVI_ASYNC_ENTRY(capture_view_snapshot),
};

inline constexpr platform::Module kModule{"frontdata", kCommands, {.install_states = &install_states, .window_released = &window_released}};

}  // namespace zorvi::frontdata
