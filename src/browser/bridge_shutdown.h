#pragma once
// Stopping the agent browser bridge when the application ends.

namespace zorvi::browser {

// Stops the bridge child, if one runs, and waits for it; then runs the clean-up pass for leftover
// browser processes on the blocking pool and waits for that too. Reports nothing; the exit
// handler relies only on its having completed when it returns.
void shutdown_browser_bridge_at_exit();

}  // namespace zorvi::browser
