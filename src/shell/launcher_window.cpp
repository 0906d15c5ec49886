/*
 * Creates, places, shows and hides the launcher bar. A toggle looks the window up by its label: a
 * visible one is hidden, a hidden one is shown again, and a missing one is created first. Showing
 * recomputes the position each time, so a changed primary monitor is followed. Hiding keeps the
 * window, which lets the next toggle reuse it.
 */
#include "shell/launcher_window.h"

#include <algorithm>
#include <cstdio>

#include "base/strcat.h"
#include "context/window_config.h"
#include "platform/events.h"

namespace zorvi::shell {

namespace {

constexpr double kFallbackWidth = 1440;
constexpr double kFallbackHeight = 900;

}  // namespace

platform::WindowSpec launcher_window_spec() {
  platform::WindowSpec window_spec;
  window_spec.label = std::string(kLauncherLabel);
  window_spec.url = std::string(kLauncherPage);
  window_spec.title = std::string(context::kDefaultWindowTitle);
  window_spec.width = kLauncherWidth;
  window_spec.height = kLauncherHeight;
  window_spec.resizable = false;
  window_spec.decorations = false;
  window_spec.transparent = true;
  window_spec.always_on_top = true;
  window_spec.skip_taskbar = true;
  window_spec.shadow = false;
  // Created hidden so that show_launcher can position the bar before it appears.
  window_spec.visible = false;
  window_spec.focus = true;
  return window_spec;
}

// Dividing by the scale turns the monitor's size into logical pixels before the bar's own size is
// subtracted. At 1920 by 1080 and scale 1.5 the area is 1280 by 720, giving x = 320 and y =
// 199.68. A monitor smaller than the bar clamps to 0.
platform::LogicalPosition launcher_position(const std::optional<platform::Monitor>& primary) {
  double width = kFallbackWidth, height = kFallbackHeight, scale = 1.0;
  if (primary) {
    width = primary->size.width;
    height = primary->size.height;
    scale = primary->scale_factor;
  }
  return {std::max(0.0, (width / scale - kLauncherWidth) * 0.5), std::max(0.0, (height / scale - kLauncherHeight) * 0.32)};
}

void show_launcher(platform::App& app, platform::Window& window) {
  std::optional<platform::Monitor> primary;
  // A failed lookup and a lookup that finds no monitor both leave primary empty, which selects the
  // fallback size.
  if (auto monitor = window.primary_monitor(); monitor && *monitor) primary = **monitor;
  (void)window.set_position(launcher_position(primary));
  (void)window.show();
  (void)window.set_focus();
  (void)emit_event_to(app, kLauncherLabel, kLauncherShownEvent, platform::OrderedJson{{"context", nullptr}});
}

void hide_launcher_on_blur(platform::Window& window, const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::Focused && !event.focused) (void)window.hide();
}

void toggle_launcher(platform::App& app) {
  if (auto window = app.get_window(kLauncherLabel)) {
    auto visible = window->is_visible();
    // A visibility query that fails counts as hidden, so the toggle shows the bar.
    if (visible && *visible) {
      (void)window->hide();
    } else {
      show_launcher(app, *window);
    }
    return;
  }
  auto created = app.create_window(launcher_window_spec());
  if (!created) {
    std::fputs(base::fmt(kCreateLauncherFailedLine, created.error()).c_str(), stderr);
    return;
  }
  auto& window = **created;
  (void)window.set_size({kLauncherWidth, kLauncherHeight});
  // Attached only on creation, so reusing the window does not add the handler again.
  window.on_window_event(hide_launcher_on_blur);
  show_launcher(app, window);
}

void hide_launcher(platform::App& app) {
  if (auto window = app.get_window(kLauncherLabel)) (void)window->hide();
}

}  // namespace zorvi::shell
