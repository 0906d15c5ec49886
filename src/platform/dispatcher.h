#pragma once
// The one entry point the command channel calls for every application command.
#include <chrono>
#include <cstddef>

#include "platform/app.h"
#include "platform/command.h"
#include "platform/command_module.h"

namespace zorvi::platform {

inline constexpr std::string_view kCommandCancelled = "the command was cancelled";

// True when the name is an application command: the request is consumed; a sync command has
// answered it already, an async command's coroutine will. False for any other name, with the
// request left unanswered for the channel to answer "Command {} not found".
bool dispatch_command(App& app, CommandRequest& request, const CommandTable& table);

// Starts `handler` as a coroutine on the async runtime, on one of the strands commands share, and
// returns at once. The application stays alive and the request owned until the coroutine ends;
// whatever it throws is answered, never propagated.
void spawn_command_task(App& app, AsyncHandler handler, CommandRequest request);

// Cancels every async command still running (at exit): their waits end, what they hold is
// released, and each call is answered.
void cancel_running_commands();

// Async commands started and not yet finished.
std::size_t running_command_count();

// Waits until at most `at_most` async commands are running; false when `timeout` passed first.
// A command that no longer counts has answered its call and let go of its request.
bool wait_for_running_commands(std::size_t at_most, std::chrono::milliseconds timeout);

}  // namespace zorvi::platform
