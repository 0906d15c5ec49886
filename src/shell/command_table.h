#pragma once
// The application's commands by name, each with whether it answers inside the dispatcher (sync)
// or from a task on the async runtime (async), and its handler.
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/app.h"
#include "platform/command.h"

namespace zorvi::shell {

enum class CommandKind { Sync, Async };

using CommandHandler = void (*)(platform::App& app, platform::CommandRequest& request);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
};

inline constexpr std::size_t kCommandCount = 113;
inline constexpr std::size_t kMinCommandName = 5;
inline constexpr std::size_t kMaxCommandName = 29;

// Every command, grouped by the subsystem that serves it.
std::span<const CommandEntry> command_table();

// The commands whose names are `length` bytes long (empty for lengths no command has).
std::span<const CommandEntry> commands_of_length(std::size_t length) noexcept;

// Exact, case-sensitive lookup: one length test, then whole-name comparisons within that length.
// Allocates nothing.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace zorvi::shell
