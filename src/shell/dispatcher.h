#pragma once
// The one entry point the command channel calls for every application command.
#include "platform/app.h"
#include "platform/command.h"
#include "shell/command_table.h"

namespace zorvi::shell {

// True when the name is an application command: the request is consumed; a sync command has
// answered it already, an async command's task will. False for any other name, with the request
// left unanswered for the channel to answer "Command {} not found".
bool dispatch_command(platform::App& app, platform::CommandRequest& request);

// Moves the request into a new task for `handler` on the async runtime and returns at once; no
// handle to the task is kept. The application must be owned by a shared pointer.
void spawn_command_task(platform::App& app, CommandHandler handler, platform::CommandRequest request);

}  // namespace zorvi::shell
