#include "platform/headless/headless_window.h"

#include <cmath>

#include "platform/frontend_address.h"
#include "platform/headless/headless_app.h"

namespace zorvi::platform::headless {

void HeadlessWebview::set_permission_handler(PermissionHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

Status HeadlessWebview::eval_script(const std::string&) { return {}; }

PermissionDecision HeadlessWebview::ask(const PermissionRequest& request) {
  PermissionHandler h;
  {
    std::lock_guard lock(mutex_);
    h = handler_;
  }
  return h ? h(request) : PermissionDecision::Default;
}

HeadlessWindow::HeadlessWindow(HeadlessApp& app, const WindowSpec& window_spec)
    : app_(app), label_(window_spec.label), on_new_window_(window_spec.on_new_window), webview_(window_spec.label) {
  state_.url = page_url(window_spec.url);
  state_.title = window_spec.title;
  state_.visible = window_spec.visible;
  state_.focused = window_spec.visible && window_spec.focus;
  state_.always_on_top = window_spec.always_on_top;
  state_.skip_taskbar = window_spec.skip_taskbar;
  state_.decorations = window_spec.decorations;
  state_.transparent = window_spec.transparent;
  state_.resizable = window_spec.resizable;
  state_.shadow = window_spec.shadow;
  state_.size = {window_spec.width, window_spec.height};
  if (window_spec.min_width && window_spec.min_height) state_.min_size = LogicalSize{*window_spec.min_width, *window_spec.min_height};
  state_.position = {window_spec.x.value_or(0), window_spec.y.value_or(0)};
  if (window_spec.center) {
    Monitor m = app.monitor();
    double scale = m.scale_factor;
    state_.position = {m.work_area_position.x / scale + (m.work_area_size.width / scale - window_spec.width) / 2,
                       m.work_area_position.y / scale + (m.work_area_size.height / scale - window_spec.height) / 2};
  }
}

Status HeadlessWindow::guard() const {
  if (destroyed_) return std::unexpected("the window was closed");
  return {};
}

Status HeadlessWindow::scripted(std::string_view op) const {
  return take_scripted_failure(app_.script(), op);
}

#define HW_MUTATE(body)                       \
  do {                                        \
    std::lock_guard lock(mutex_);             \
    if (auto g = guard(); !g) return g;       \
    if (auto f = scripted(__func__); !f) return f; \
    body;                                     \
    return {};                                \
  } while (0)

Status HeadlessWindow::show() { HW_MUTATE(state_.visible = true; state_.minimized = false); }
Status HeadlessWindow::hide() { HW_MUTATE(state_.visible = false; state_.focused = false); }
Status HeadlessWindow::set_focus() { HW_MUTATE(if (state_.visible && !state_.minimized) state_.focused = true); }
Status HeadlessWindow::unminimize() { HW_MUTATE(state_.minimized = false); }
Status HeadlessWindow::minimize() { HW_MUTATE(state_.minimized = true; state_.focused = false); }
Status HeadlessWindow::set_always_on_top(bool on) { HW_MUTATE(state_.always_on_top = on); }
Status HeadlessWindow::set_skip_taskbar(bool skip) { HW_MUTATE(state_.skip_taskbar = skip); }
Status HeadlessWindow::set_position(LogicalPosition p) { HW_MUTATE(state_.position = p); }
Status HeadlessWindow::set_physical_position(PhysicalPosition p) {
  double scale = app_.monitor().scale_factor;
  HW_MUTATE(state_.position = (LogicalPosition{p.x / scale, p.y / scale}));
}
Status HeadlessWindow::set_fullscreen(bool on) { HW_MUTATE(state_.fullscreen = on); }
Status HeadlessWindow::set_min_size(std::optional<LogicalSize> s) { HW_MUTATE(state_.min_size = s); }
Status HeadlessWindow::set_size(LogicalSize s) {
  HW_MUTATE(if (state_.min_size) {
    s.width = std::max(s.width, state_.min_size->width);
    s.height = std::max(s.height, state_.min_size->height);
  } state_.size = s);
}
#undef HW_MUTATE

Status HeadlessWindow::navigate(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    if (auto f = scripted("navigate"); !f) return f;
    state_.url = page_url(url);
  }
  auto u = page_url(url);
  app_.page_load(label_, u, PageLoadPhase::Started);
  app_.page_load(label_, u, PageLoadPhase::Finished);
  return {};
}

Status HeadlessWindow::close() {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    if (auto f = scripted("close"); !f) return f;
  }
  deliver(WindowEvent{WindowEventKind::CloseRequested});
  return {};
}

Status HeadlessWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    destroyed_ = true;
    state_.visible = false;
    state_.focused = false;
  }
  WindowEvent ev{WindowEventKind::Destroyed};
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
  app_.window_event_hook(*this, ev);
  app_.remove_window(label_);
  return {};
}

void HeadlessWindow::deliver(const WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    if (event.kind == WindowEventKind::Focused) state_.focused = event.focused;
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, event);
  app_.window_event_hook(*this, event);
  if (event.kind == WindowEventKind::CloseRequested && !*event.close_prevented) (void)destroy();
}

#define HW_READ(expr)                   \
  do {                                  \
    std::lock_guard lock(mutex_);       \
    if (destroyed_) return std::unexpected("the window was closed"); \
    if (auto f = scripted(__func__); !f) return std::unexpected(f.error()); \
    return expr;                        \
  } while (0)

std::expected<bool, std::string> HeadlessWindow::is_visible() const { HW_READ(state_.visible); }
std::expected<bool, std::string> HeadlessWindow::is_focused() const { HW_READ(state_.focused); }
std::expected<bool, std::string> HeadlessWindow::is_minimized() const { HW_READ(state_.minimized); }
std::expected<bool, std::string> HeadlessWindow::is_always_on_top() const { HW_READ(state_.always_on_top); }
std::expected<bool, std::string> HeadlessWindow::is_fullscreen() const { HW_READ(state_.fullscreen); }
std::expected<std::string, std::string> HeadlessWindow::url() const { HW_READ(state_.url); }
std::expected<double, std::string> HeadlessWindow::scale_factor() const {
  if (auto f = scripted("scale_factor"); !f) return std::unexpected(f.error());
  return app_.monitor().scale_factor;
}

std::expected<PhysicalSize, std::string> HeadlessWindow::inner_size() const {
  double scale = app_.monitor().scale_factor;
  HW_READ((PhysicalSize{static_cast<std::uint32_t>(std::lround(state_.size.width * scale)),
                        static_cast<std::uint32_t>(std::lround(state_.size.height * scale))}));
}
std::expected<PhysicalSize, std::string> HeadlessWindow::outer_size() const {
  if (auto f = scripted("outer_size"); !f) return std::unexpected(f.error());
  return inner_size();
}
std::expected<PhysicalPosition, std::string> HeadlessWindow::outer_position() const {
  double scale = app_.monitor().scale_factor;
  HW_READ((PhysicalPosition{static_cast<std::int32_t>(std::lround(state_.position.x * scale)),
                            static_cast<std::int32_t>(std::lround(state_.position.y * scale))}));
}
#undef HW_READ

std::expected<std::optional<Monitor>, std::string> HeadlessWindow::current_monitor() const {
  return std::optional<Monitor>(app_.monitor());
}
std::expected<std::optional<Monitor>, std::string> HeadlessWindow::primary_monitor() const {
  if (auto f = scripted("primary_monitor"); !f) return std::unexpected(f.error());
  {
    std::lock_guard lock(app_.script().mutex);
    if (app_.script().no_primary_monitor) return std::optional<Monitor>();
  }
  return std::optional<Monitor>(app_.monitor());
}
std::expected<std::vector<Monitor>, std::string> HeadlessWindow::available_monitors() const {
  return std::vector<Monitor>{app_.monitor()};
}

std::string HeadlessWindow::title() const {
  std::lock_guard lock(mutex_);
  return state_.title;
}

Status HeadlessWindow::with_webview(std::function<void(Webview&)> fn) {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
  }
  auto self = app_.get_window(label_);
  if (!app_.run_on_main_thread([self, fn = std::move(fn), this] { fn(webview_); }))
    return std::unexpected("the event loop has ended");
  return {};
}

void HeadlessWindow::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

HeadlessWindowState HeadlessWindow::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace zorvi::platform::headless
