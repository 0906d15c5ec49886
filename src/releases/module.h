#pragma once
// Release channels: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(release_channel_discard);
ZORVI_ASYNC_COMMAND(release_channel_check);
ZORVI_ASYNC_COMMAND(release_channel_download);
ZORVI_ASYNC_COMMAND(release_channel_install);

}  // namespace zorvi::commands

namespace zorvi::releases {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(release_channel_discard),
    ZORVI_ASYNC_ENTRY(release_channel_check),
    ZORVI_ASYNC_ENTRY(release_channel_download),
    ZORVI_ASYNC_ENTRY(release_channel_install),
};

inline constexpr platform::Module kModule{"releases", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::releases
