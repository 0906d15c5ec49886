#pragma once
// Clean-up of browser and bridge processes that earlier runs left behind.
#include <filesystem>
#include <vector>

#include "platform/app.h"

namespace zorvi::browser {

// Where leftovers of earlier runs live: the bridge's node folder and the agent-browser run folder
// in the application-data folder.
std::vector<std::filesystem::path> stale_process_targets();

// Computes and stores the targets, then makes one clean-up pass on the detached thread
// "browser-reap". A thread that cannot be started is dropped without a message.
void start_browser_reaper(platform::App& app);

// One clean-up pass over the stored targets. Never fails.
void reap_stale_browser_processes();

}  // namespace zorvi::browser
