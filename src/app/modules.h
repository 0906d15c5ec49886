#pragma once
// The application's modules, in the order their states are installed and their hooks run.
#include <span>

#include "platform/app.h"
#include "platform/command.h"
#include "platform/command_module.h"

namespace zorvi::app {

const platform::ModuleSet& modules();

// Dispatches through the application's command table (for tests and benchmarks).
bool dispatch_command(platform::App& app, platform::CommandRequest& request);

}  // namespace zorvi::app
