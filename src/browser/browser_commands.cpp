// The browser-bridge commands. Each reads its arguments in its fixed order, so that argument
// failures are already those of the finished commands.
#include "browser/availability.h"
#include "browser/browser_settings.h"
#include "browser/device_id.h"
#include "platform/arguments.h"
#include "browser/module.h"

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
                 platform::read_argument<browser::BrowserSettings>(request, "browser_settings_set", "settings"));
  not_available(request);
}

void browser_bridge_status(App&, CommandRequest& request) { not_available(request); }
void browser_bridge_agent(App&, CommandRequest& request) { not_available(request); }
void device_resume(App&, CommandRequest& request) { not_available(request); }
void device_paused(App&, CommandRequest& request) { not_available(request); }
void browser_settings_get(App&, CommandRequest& request) { not_available(request); }
ZORVI_ASYNC_COMMAND(browser_check) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(check_node_npm) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_install) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_run) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_vault_save) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_vault_delete) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_vault_list) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_bridge_start) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_bridge_refresh) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(browser_bridge_stop) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(device_pause) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
