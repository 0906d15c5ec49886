// The browser-bridge commands. Each reads its arguments in its fixed order, so that argument
// failures are already those of the finished commands.
#include "browser/agent_browser.h"
#include "browser/bridge.h"
#include "browser/browser_settings.h"
#include "browser/device_id.h"
#include "browser/engine_install.h"
#include "browser/module.h"
#include "browser/node_runtime.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::Json;

namespace {

// Settles the reply from a finished result: an error rejects with its text, a success of type void
// resolves with JSON null, and any other success resolves with the value itself, so T must convert
// to Json. It answers the request outright, so a handler calls it once, as its last step.
template <class T>
void answer(CommandRequest& request, const std::expected<T, std::string>& result) {
  if (!result) {
    request.reply.reject(result.error());
  } else if constexpr (std::is_void_v<T>) {
    request.reply.resolve(Json(nullptr));
  } else {
    request.reply.resolve(Json(*result));
  }
}

}  // namespace

// The cell gets a callback rather than a ready id, so the settings file is read, or a new id made,
// only when the cell runs the callback.
void browser_device_id(App& app, CommandRequest& request) {
  request.reply.resolve(browser::device_id_cell().get([&] { return browser::load_or_create_browser_device_id(app); }));
}

void browser_settings_get(App& app, CommandRequest& request) {
  request.reply.resolve(browser::load_browser_settings(app).to_json());
}

void browser_settings_set(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, settings, browser::parse_browser_settings_arg(request));
  // The path goes in still wrapped in its result, so an unknown application-data folder comes back
  // as the save's own error. Because the argument is parsed first, a malformed record is reported
  // ahead of any folder problem.
  answer(request, browser::save_browser_settings(browser::browser_settings_path(app), settings));
}

ZORVI_ASYNC_COMMAND(browser_check) {
  auto folders = browser::BrowserFolders::of(app);
  auto runnable = co_await browser::probe_agent_browser(folders, browser::browser_tools().limits().version_check);
  answer(request, runnable);
}

ZORVI_ASYNC_COMMAND(check_node_npm) {
  auto folders = browser::BrowserFolders::of(app);
  auto runnable = co_await browser::check_node_npm(folders, browser::browser_tools().limits().version_check);
  answer(request, runnable);
}

ZORVI_ASYNC_COMMAND(browser_install) {
  auto installed = co_await browser::install_browser_engine(app);
  answer(request, installed);
}

ZORVI_ASYNC_COMMAND(browser_run) {
  // The vector is moved into the run below, so `args` holds nothing usable after that call.
  ZORVI_CO_TRY_READ(request, args, platform::read_argument<std::vector<std::string>>(request, "args"));
  auto folders = browser::BrowserFolders::of(app);
  const auto& limits = browser::browser_tools().limits();
  auto output = co_await browser::run_agent_browser(folders, limits, std::move(args));
  answer(request, output);
}

ZORVI_ASYNC_COMMAND(browser_vault_save) {
  ZORVI_CO_TRY_READ(request, name, platform::read_argument<std::string>(request, "name"));
  ZORVI_CO_TRY_READ(request, url, platform::read_argument<std::string>(request, "url"));
  ZORVI_CO_TRY_READ(request, username, platform::read_argument<std::string>(request, "username"));
  ZORVI_CO_TRY_READ(request, password, platform::read_argument<std::string>(request, "password"));
  // Checked only after all four reads: a blank name sent without a password is answered with the
  // password's argument error, not with the missing-name text.
  if (browser::is_blank_profile_name(name)) {
    request.reply.reject(browser::kProfileNameRequired);
    co_return;
  }
  auto folders = browser::BrowserFolders::of(app);
  const auto& limits = browser::browser_tools().limits();
  // The first three strings are handed over, while `password` is passed as this coroutine's own
  // variable; it lives in the coroutine frame until the awaited save has finished.
  auto saved = co_await browser::save_vault_login(folders, limits, std::move(name), std::move(url),
                                                  std::move(username), password);
  answer(request, saved);
}

ZORVI_ASYNC_COMMAND(browser_vault_delete) {
  ZORVI_CO_TRY_READ(request, name, platform::read_argument<std::string>(request, "name"));
  // Has to come before the argument list is built, or a blank name would be passed on as the
  // operand of "auth delete".
  if (browser::is_blank_profile_name(name)) {
    request.reply.reject(browser::kProfileNameRequired);
    co_return;
  }
  auto folders = browser::BrowserFolders::of(app);
  const auto& limits = browser::browser_tools().limits();
  std::vector<std::string> args{"auth", "delete", std::move(name)};
  auto deleted = co_await browser::run_agent_browser(folders, limits, std::move(args));
  // The tool's output is dropped on success, which is why answer() is not used: it would send that
  // text to the front end where a plain null is expected.
  if (!deleted) {
    request.reply.reject(deleted.error());
  } else {
    request.reply.resolve(Json(nullptr));
  }
}

ZORVI_ASYNC_COMMAND(browser_vault_list) {
  auto folders = browser::BrowserFolders::of(app);
  const auto& limits = browser::browser_tools().limits();
  // The tool's output is relayed as the run returns it; nothing here parses it, so making sense of
  // the JSON is left to the front end.
  std::vector<std::string> args{"auth", "list", "--json"};
  auto output = co_await browser::run_agent_browser(folders, limits, std::move(args));
  answer(request, output);
}

void browser_bridge_status(App&, CommandRequest& request) { request.reply.resolve(Json(browser::bridge_is_running())); }

void browser_bridge_agent(App&, CommandRequest& request) { request.reply.resolve(Json(browser::bridge_agent_id())); }

void device_resume(App&, CommandRequest& request) {
  // Starts nothing: a stopped bridge stays stopped.
  browser::set_device_paused(false);
  request.reply.resolve(Json(nullptr));
}

void device_paused(App&, CommandRequest& request) { request.reply.resolve(Json(browser::is_device_paused())); }

// Arguments are read as agentId, apiKey, dev; when several are bad, the first in that order
// decides the error.
ZORVI_ASYNC_COMMAND(browser_bridge_start) {
  ZORVI_CO_TRY_READ(request, agent_id, platform::read_argument<std::string>(request, "agentId"));
  ZORVI_CO_TRY_READ(request, api_key, platform::read_argument<std::string>(request, "apiKey"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  auto started = co_await browser::start_browser_bridge(app, std::move(agent_id), std::move(api_key), dev);
  answer(request, started);
}

ZORVI_ASYNC_COMMAND(browser_bridge_refresh) {
  auto refreshed = co_await browser::refresh_browser_bridge(app);
  answer(request, refreshed);
}

ZORVI_ASYNC_COMMAND(browser_bridge_stop) {
  (void)app;
  // The reply waits for the stop to finish, so a front end that sees null can count on the stop
  // having run its course.
  co_await browser::stop_browser_bridge();
  request.reply.resolve(Json(nullptr));
}

ZORVI_ASYNC_COMMAND(device_pause) {
  (void)app;
  // Set before the await: whoever asks while the stop is still under way already sees the device
  // as paused. In the other order there would be a span with the bridge stopped and the device not
  // yet marked as paused.
  browser::set_device_paused(true);
  co_await browser::stop_browser_bridge();
  request.reply.resolve(Json(nullptr));
}

}  // namespace zorvi::commands
