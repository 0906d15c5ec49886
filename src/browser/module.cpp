#include "browser/module.h"

#include "browser/bridge.h"
#include "browser/browser_reaper.h"

namespace zorvi::browser {

void start(platform::App& app) { start_browser_reaper(app); }

void exit(platform::App&) { shutdown_browser_bridge_at_exit(); }

}  // namespace zorvi::browser
