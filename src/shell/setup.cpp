/*
 * Builds the main window from the configuration and then starts everything that depends on it.
 * setup_app drives the sequence and the other functions are its steps, sharing only the App they
 * are handed. A missing window entry or a failed window creation is returned as an error, a failed
 * tray is only written to standard error, and a failing state hook ends the process through
 * fatal_exit. Order matters in setup_app: the states of all modules are installed before the first
 * start hook runs.
 */
#include "shell/setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/strcat.h"
#include "context/app_context.h"
#include "diagnostics/crash_capture.h"
#include "diagnostics/error_tracking.h"
#include "diagnostics/hang_report.h"
#include "diagnostics/hang_watch.h"
#include "diagnostics/native_log.h"
#include "shell/deep_links.h"
#include "shell/external_links.h"
#include "shell/launcher_hotkey.h"
#include "shell/pending_links.h"
#include "shell/module.h"
#include "shell/tray.h"

namespace zorvi::shell {

namespace {

constexpr std::string_view kSetupTarget = "zorvi_desktop_app_lib";
// Used twice by main_window_fit: as the lower clamp bounds, and as the size for which no fit is
// returned.
constexpr double kConfiguredWidth = 1460, kConfiguredHeight = 800;
constexpr double kMaxFitWidth = 2100, kMaxFitHeight = 1400;

// Writes the text as it is, so the caller supplies the line end; kTraySetupFailedLine carries its
// own.
void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The log, the upload and the watch all need the log directory. Without a paths service or a
// directory none of them starts, and setup goes on without an error.
void start_log_and_hang_threads(platform::App& app) {
  auto* paths = app.services().paths;
  if (!paths) return;
  auto log_dir = paths->app_log_dir();
  if (!log_dir) return;
  diag::init_native_log(*log_dir);
  const auto& version = app.context().config.version;
  ZLOG_INFO(kSetupTarget, base::fmt(kAppStartLine, version.value_or(std::string(context::kVersionText))));
  // The run installed the crash handlers before anything else; their records go up from here.
  diag::spawn_hang_report_upload(*log_dir, diag::crash_capture_folder().value_or(std::filesystem::path()));
  diag::spawn_hang_watch(app.handle(), *log_dir);
}

}  // namespace

// Has the shape install_module_states expects of a hook. The results of manage are dropped, so
// this one always reports success.
std::expected<void, std::string> install_states(platform::App& app) {
  (void)app.state().manage(std::make_shared<PendingMagicLink>());
  (void)app.state().manage(std::make_shared<PendingAppLink>());
  return {};
}

namespace {

// Runs the hooks in the order of the span. The first failure does not return, so no start hook
// runs after a state hook has failed.
void install_module_states(platform::App& app, std::span<const platform::Module> modules) {
  for (const auto& module : modules) {
    if (!module.hooks.install_states) continue;
    if (auto done = module.hooks.install_states(app); !done) fatal_exit(done.error());
  }
}

void start_modules(platform::App& app, std::span<const platform::Module> modules) {
  for (const auto& module : modules)
    if (module.hooks.start) module.hooks.start(app);
}

}  // namespace

// The message goes out before the telemetry flush, so it is visible even if that flush uses its
// full two seconds.
void fatal_exit(std::string_view message) {
  // The copy adds the terminating null that fputs needs and a string_view does not promise. Text
  // and line end go out in one call, so another thread's output cannot land between them.
  std::string line(message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // What releasing the error-tracking guard would do: pending events get their chance to leave.
  (void)diag::flush_error_tracking(std::chrono::seconds(2));
  // Other threads may be running; do not run static destructors under them.
  std::_Exit(kFatalExitCode);
}

// A plain field-by-field copy: a new field in WindowConfig has no effect until it is copied here
// too. The on_new_window handler needs the App, so setup_app adds it.
platform::WindowSpec window_spec_from_config(const context::WindowConfig& c) {
  platform::WindowSpec window_spec;
  window_spec.label = c.label;
  window_spec.url = c.url.value;
  window_spec.title = c.title;
  window_spec.width = c.width;
  window_spec.height = c.height;
  window_spec.min_width = c.min_width;
  window_spec.min_height = c.min_height;
  window_spec.max_width = c.max_width;
  window_spec.max_height = c.max_height;
  window_spec.x = c.x;
  window_spec.y = c.y;
  window_spec.center = c.center;
  window_spec.resizable = c.resizable;
  window_spec.maximizable = c.maximizable;
  window_spec.minimizable = c.minimizable;
  window_spec.closable = c.closable;
  window_spec.decorations = c.decorations;
  window_spec.transparent = c.transparent;
  window_spec.always_on_top = c.always_on_top;
  window_spec.skip_taskbar = c.skip_taskbar;
  window_spec.visible = c.visible;
  window_spec.focus = c.focus;
  window_spec.focusable = c.focusable;
  window_spec.shadow = c.shadow;
  window_spec.drag_drop_enabled = c.drag_drop_enabled;
  window_spec.user_agent = c.user_agent;
  return window_spec;
}

std::shared_ptr<platform::Window> main_webview_window(platform::App& app) {
  auto window = app.get_window("main");
  if (!window) return nullptr;
  auto labels = window->webview_labels();
  // all_of is true for an empty list, so a window without webviews is accepted.
  if (!std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return l == "main"; })) return nullptr;
  return window;
}

// Divides physical pixels by the scale factor and works in logical units. A 2560 by 1440 area at
// scale 1 gives a 2100 by 1400 window, offset by 230 and 20 from the area's origin. A 2880 by 1800
// area at scale 2 is 1440 by 900 and is filled completely.
std::optional<WindowFit> main_window_fit(const platform::Monitor& monitor) {
  double scale = monitor.scale_factor;
  double width = monitor.work_area_size.width / scale;
  double height = monitor.work_area_size.height / scale;
  double origin_x = monitor.work_area_position.x / scale;
  double origin_y = monitor.work_area_position.y / scale;
  // The negated comparisons also reject NaN, for which "greater than zero" is false.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  // The lower bounds of the clamps never take effect: the window is never larger than the area.
  double w = std::min(width, std::clamp(width, kConfiguredWidth, kMaxFitWidth));
  double h = std::min(height, std::clamp(height, kConfiguredHeight, kMaxFitHeight));
  // With nothing returned, fit_main_window leaves the position alone as well as the size.
  if (w == kConfiguredWidth && h == kConfiguredHeight) return std::nullopt;
  return WindowFit{{w, h},
                   {origin_x + std::max(0.0, (width - w) * 0.5), origin_y + std::max(0.0, (height - h) * 0.5)}};
}

void fit_main_window(platform::App& app) {
  auto window = main_webview_window(app);
  if (!window) return;
  std::optional<platform::Monitor> monitor;
  // The outer check covers a failed query, the inner one a query that found no monitor. Both fall
  // through to the primary monitor.
  if (auto current = window->current_monitor(); current && *current) {
    monitor = **current;
  } else if (auto primary = window->primary_monitor(); primary && *primary) {
    monitor = **primary;
  }
  if (!monitor) return;
  auto fit = main_window_fit(*monitor);
  if (!fit) return;
  (void)window->set_size(fit->size);
  (void)window->set_position(fit->position);
}

std::expected<void, std::string> setup_app(platform::App& app, std::span<const platform::Module> modules) {
  const auto& windows = app.context().config.windows;
  if (windows.empty()) return std::unexpected(base::fmt(kNoMainWindow, kConfigFileName));

  platform::WindowSpec window_spec = window_spec_from_config(windows.front());
  // The window belongs to the application, so its handler cannot outlive it.
  window_spec.on_new_window = [&app](const std::string& url) { return open_external_link(app, url); };
  // Comes before the log, the states and the tray, so a failure here returns with none of them
  // started.
  auto created = app.create_window(std::move(window_spec));
  if (!created) return std::unexpected(std::move(created.error()));

  start_log_and_hang_threads(app);
  fit_main_window(app);
  install_module_states(app, modules);
  init_launcher_hotkey(app);
  if (auto tray = setup_tray(app); !tray) write_stderr(base::fmt(kTraySetupFailedLine, tray.error()));
  start_modules(app, modules);
  // A missing service and a failed registration are both ignored; the links below are handled
  // either way.
  if (auto* deep_link = app.services().deep_link) (void)deep_link->register_scheme(std::string(kUrlScheme));
  store_startup_links(app);
  listen_for_deep_links(app);
  return {};
}

}  // namespace zorvi::shell
