#include "browser/module.h"

#include "browser/bridge_shutdown.h"
#include "browser/browser_reaper.h"
#include "browser/engine_install.h"

namespace zorvi::browser {

std::expected<void, std::string> install_states(platform::App& app) {
  app.state().manage(std::make_shared<BrowserTools>());
  return {};
}

void start(platform::App& app) { start_browser_reaper(app); }

void exit(platform::App&) { shutdown_browser_bridge_at_exit(); }

}  // namespace zorvi::browser
