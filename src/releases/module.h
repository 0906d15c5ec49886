#pragma once
// Release channels: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_RELEASES_COMMANDS(X)   \
  X(SYNC, release_channel_discard)   \
  X(ASYNC, release_channel_check)    \
  X(ASYNC, release_channel_download) \
  X(ASYNC, release_channel_install)

ZORVI_DECLARE_COMMANDS(ZORVI_RELEASES_COMMANDS)

namespace zorvi::releases {

std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{ZORVI_RELEASES_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"releases", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::releases
