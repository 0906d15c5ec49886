#pragma once
// How a subsystem plugs into the application: the commands it serves and the hooks the
// application calls at set-up, start, when a window lets go of its page, and at exit.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/command.h"

namespace zorvi::platform {

enum class CommandKind { Sync, Async };

// A sync handler answers before it returns. An async handler is a coroutine on the async
// runtime; the dispatcher owns the request and the application for as long as it runs.
using SyncHandler = void (*)(App& app, CommandRequest& request);
using AsyncHandler = boost::asio::awaitable<void> (*)(App& app, CommandRequest& request);

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

constexpr CommandEntry sync_command(std::string_view name, SyncHandler handler) {
  return {name, CommandKind::Sync, handler, nullptr};
}
constexpr CommandEntry async_command(std::string_view name, AsyncHandler handler) {
  return {name, CommandKind::Async, nullptr, handler};
}

struct ModuleHooks {
  // Registers the module's states; a failure ends the process with its text.
  std::expected<void, std::string> (*install_states)(App& app) = nullptr;
  // After every module's states are in and the shell's own services are up.
  void (*start)(App& app) = nullptr;
  // The window's page is being replaced (a reload or navigation) or the window is gone: what
  // the page held is released.
  void (*window_released)(App& app, std::string_view label) = nullptr;
  // The application is ending (at exit requested and again at exit), in reverse module order;
  // must be safe to run twice.
  void (*exit)(App& app) = nullptr;
};

struct Module {
  std::string_view name;
  std::span<const CommandEntry> commands;
  ModuleHooks hooks;
};

inline constexpr std::size_t kMaxCommandName = 29;

// Every command of every module: in module order for listing, and by name length for lookup.
class CommandTable {
 public:
  constexpr CommandTable(std::span<const CommandEntry> all, std::span<const CommandEntry> by_length,
                         std::span<const std::uint16_t, kMaxCommandName + 2> start)
      : all_(all), by_length_(by_length), start_(start) {}

  constexpr std::span<const CommandEntry> all() const { return all_; }

  // The commands whose names are `length` bytes long (empty for lengths no command has).
  constexpr std::span<const CommandEntry> of_length(std::size_t length) const noexcept {
    if (length > kMaxCommandName) return {};
    return by_length_.subspan(start_[length], start_[length + 1] - start_[length]);
  }

  // Exact, case-sensitive; one length test, then whole-name comparisons. Allocates nothing.
  constexpr const CommandEntry* find(std::string_view name) const noexcept {
    for (const auto& entry : of_length(name.size()))
      if (entry.name == name) return &entry;
    return nullptr;
  }

 private:
  std::span<const CommandEntry> all_;
  std::span<const CommandEntry> by_length_;
  std::span<const std::uint16_t, kMaxCommandName + 2> start_;
};

// The storage behind a CommandTable, built at compile time from a module list.
template <std::size_t N>
struct CommandIndex {
  std::array<CommandEntry, N> all{};
  std::array<CommandEntry, N> by_length{};
  std::array<std::uint16_t, kMaxCommandName + 2> start{};
  bool names_fit = true;     // every name is 1 to kMaxCommandName bytes long
  bool names_distinct = true;

  constexpr CommandTable table() const { return CommandTable(all, by_length, start); }
};

template <std::size_t M>
constexpr std::size_t command_count(const std::array<Module, M>& modules) {
  std::size_t n = 0;
  for (const auto& module : modules) n += module.commands.size();
  return n;
}

template <std::size_t N, std::size_t M>
constexpr CommandIndex<N> make_command_index(const std::array<Module, M>& modules) {
  CommandIndex<N> index;
  std::size_t next = 0;
  for (const auto& module : modules)
    for (const auto& entry : module.commands) {
      if (entry.name.empty() || entry.name.size() > kMaxCommandName) index.names_fit = false;
      if (next < N) index.all[next] = entry;
      ++next;
    }
  if (next != N) index.names_fit = false;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (index.all[i].name == index.all[j].name) index.names_distinct = false;
  next = 0;
  for (std::size_t length = 0; length <= kMaxCommandName; ++length) {
    index.start[length] = static_cast<std::uint16_t>(next);
    for (const auto& entry : index.all)
      if (entry.name.size() == length) index.by_length[next++] = entry;
  }
  index.start[kMaxCommandName + 1] = static_cast<std::uint16_t>(next);
  return index;
}

using WindowReleasedHook = void (*)(App& app, std::string_view label);

// The application's modules in order, and the command table built from them.
struct ModuleSet {
  std::span<const Module> modules;
  CommandTable commands;
  // Every module's window_released hook, in the order they run: an order of its own, since one
  // module's clean-up can depend on another's having run first.
  std::span<const WindowReleasedHook> window_released = {};
};

}  // namespace zorvi::platform

// Declares or defines a handler with the signature the command table expects.
#define ZORVI_SYNC_COMMAND(name) \
  void name([[maybe_unused]] ::zorvi::platform::App& app, [[maybe_unused]] ::zorvi::platform::CommandRequest& request)
#define ZORVI_ASYNC_COMMAND(name)                                                        \
  ::boost::asio::awaitable<void> name([[maybe_unused]] ::zorvi::platform::App& app,     \
                                      [[maybe_unused]] ::zorvi::platform::CommandRequest& request)
// A command-table entry for the handler of that name in zorvi::commands.
#define ZORVI_SYNC_ENTRY(name) ::zorvi::platform::sync_command(#name, &::zorvi::commands::name)
#define ZORVI_ASYNC_ENTRY(name) ::zorvi::platform::async_command(#name, &::zorvi::commands::name)

// A module names its commands once, as a list of X(SYNC, name) and X(ASYNC, name) lines; the
// list makes both the handlers' declarations and the module's command table:
//   ZORVI_DECLARE_COMMANDS(ZORVI_FILES_COMMANDS)
//   inline constexpr std::array kCommands{ZORVI_FILES_COMMANDS(ZORVI_COMMAND_ENTRY)};
#define ZORVI_COMMAND_DECLARATION(kind, name) ZORVI_##kind##_COMMAND(name);
#define ZORVI_COMMAND_ENTRY(kind, name) ZORVI_##kind##_ENTRY(name),
#define ZORVI_DECLARE_COMMANDS(list) \
  namespace zorvi::commands {        \
  list(ZORVI_COMMAND_DECLARATION)    \
  }
