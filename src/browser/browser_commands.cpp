// The browser-bridge commands. Each reads its arguments in its fixed order, so that argument
// failures are already those of the finished commands.
#include "browser/availability.h"
#include "browser/browser_settings.h"
#include "browser/device_id.h"
#include "shell/arguments.h"
#include "shell/command_handlers.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(browser::kNotAvailable); }
}  // namespace

void browser_device_id(App& app, CommandRequest& request) {
  request.reply.resolve(browser::device_id_cell().get([&] { return browser::load_or_create_browser_device_id(app); }));
}

void browser_settings_set(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, settings,
                 shell::read_argument<browser::BrowserSettings>(request, "browser_settings_set", "settings"));
  not_available(request);
}

void browser_bridge_status(App&, CommandRequest& request) { not_available(request); }
void browser_bridge_agent(App&, CommandRequest& request) { not_available(request); }
void device_resume(App&, CommandRequest& request) { not_available(request); }
void device_paused(App&, CommandRequest& request) { not_available(request); }
void browser_settings_get(App&, CommandRequest& request) { not_available(request); }
void browser_check(App&, CommandRequest& request) { not_available(request); }
void check_node_npm(App&, CommandRequest& request) { not_available(request); }
void browser_install(App&, CommandRequest& request) { not_available(request); }
void browser_run(App&, CommandRequest& request) { not_available(request); }
void browser_vault_save(App&, CommandRequest& request) { not_available(request); }
void browser_vault_delete(App&, CommandRequest& request) { not_available(request); }
void browser_vault_list(App&, CommandRequest& request) { not_available(request); }
void browser_bridge_start(App&, CommandRequest& request) { not_available(request); }
void browser_bridge_refresh(App&, CommandRequest& request) { not_available(request); }
void browser_bridge_stop(App&, CommandRequest& request) { not_available(request); }
void device_pause(App&, CommandRequest& request) { not_available(request); }

}  // namespace zorvi::commands
