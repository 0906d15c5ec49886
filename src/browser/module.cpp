#include "browser/module.h"

#include <memory>

#include "accounts/sign_out.h"
#include "browser/bridge.h"
#include "browser/browser_reaper.h"

namespace zorvi::browser {

void start(platform::App& app) {
  start_browser_reaper(app);
  // A sign-out stops the bridge before it tells the server.
  (void)app.state().manage(std::make_shared<accounts::BrowserBridgeStop>(
      accounts::BrowserBridgeStop{[] { return stop_browser_bridge_for_sign_out(); }}));
}

void exit(platform::App&) { shutdown_browser_bridge_at_exit(); }

}  // namespace zorvi::browser
