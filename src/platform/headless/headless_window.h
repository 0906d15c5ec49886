#pragma once
// A window as a record of its state; every operation succeeds unless a script says otherwise.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace zorvi::platform::headless {

class HeadlessApp;

struct HeadlessWindowState {
  std::string url;
  std::string title;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool fullscreen = false;
  bool shadow = true;
  LogicalSize size;
  LogicalPosition position;
  std::optional<LogicalSize> min_size;
};

class HeadlessWindow;

// What a headless view capture reports and how the next captures end, as scripts set it.
struct SnapshotScript {
  enum class Next { Image, Fail, NoAnswer, Abandon };
  struct Outcome {
    Next next = Next::Image;
    SnapshotError error;  // for Fail
  };
  std::optional<double> scale;   // reported device scale (default: the monitor's)
  std::optional<double> zoom;    // reported zoom (default 1)
  std::optional<double> bounds;  // reported view width in device pixels (default: the image's)
  std::deque<Outcome> outcomes;  // one per capture, then images again
};

class HeadlessWebview : public Webview {
 public:
  HeadlessWebview(std::string label, HeadlessWindow& window) : label_(std::move(label)), window_(window) {}
  std::string label() const override { return label_; }
  void set_permission_handler(PermissionHandler handler) override;
  Status eval_script(const std::string& script) override;
  PermissionDecision ask(const PermissionRequest& request);

  // A PNG of the view at its device scale whose every pixel names its own position: red and
  // green are the low bytes of x and y, blue holds their next four bits (x high, y low nibble).
  void capture_snapshot(SnapshotCallback done) override;
  // Keys "scale", "zoom", "bounds" (numbers, null for the default) and one of "fail" (a message,
  // or {"at": "unavailable"|"start"|"capture"|"read", "message": ...}), "no_answer" or "abandon"
  // (true) for the next capture.
  Status script_snapshot(const OrderedJson& script);
  // The window is gone: captures that never answered are let go.
  void release_captures();
  // Captures told not to answer that are still held.
  std::size_t unanswered_captures() const;
  // Blocks until exactly `count` such captures are held, so a test sees a capture reach the
  // view; false when `real_timeout` passes first.
  bool wait_for_unanswered_captures(std::size_t count,
                                    std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  std::string label_;
  HeadlessWindow& window_;
  mutable std::mutex mutex_;
  mutable std::condition_variable unanswered_changed_;
  PermissionHandler handler_;
  SnapshotScript snapshot_script_;
  std::vector<SnapshotCallback> unanswered_;
};

class HeadlessApp;
// A {"script": {"snapshot": {...}}} request, for the view of "window" (default "main").
Status script_snapshot(HeadlessApp& app, const OrderedJson& script);

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, const WindowSpec& window_spec);

  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return {label_}; }

  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status set_always_on_top(bool on) override;
  Status set_size(LogicalSize size) override;
  Status set_min_size(std::optional<LogicalSize> size) override;
  Status set_position(LogicalPosition position) override;
  Status set_physical_position(PhysicalPosition position) override;
  Status set_fullscreen(bool on) override;
  Status set_skip_taskbar(bool skip) override;
  Status navigate(const std::string& url) override;
  Status close() override;
  Status destroy() override;

  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_focused() const override;
  std::expected<bool, std::string> is_minimized() const override;
  std::expected<bool, std::string> is_always_on_top() const override;
  std::expected<bool, std::string> is_fullscreen() const override;
  std::expected<PhysicalSize, std::string> inner_size() const override;
  std::expected<PhysicalSize, std::string> outer_size() const override;
  std::expected<PhysicalPosition, std::string> outer_position() const override;
  std::expected<double, std::string> scale_factor() const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const override;
  std::expected<std::string, std::string> url() const override;
  std::string title() const override;

  Status with_webview(std::function<void(Webview&)> fn) override;
  void on_window_event(WindowEventHandler handler) override;

  // Delivers a window event as the windowing system would, running the window's handlers and the
  // application's hook. A close request that nobody prevents destroys the window.
  void deliver(const WindowEvent& event);

  HeadlessWindowState snapshot() const;
  // How often operation `op` ("set_always_on_top") was asked of this window, failed or not.
  std::size_t times_asked(std::string_view op) const;
  HeadlessWebview& webview() { return webview_; }
  NewWindowHandler new_window_handler() const { return on_new_window_; }

 private:
  Status guard() const;
  // A failure the control protocol's script asked for, for operation `op`.
  Status scripted(std::string_view op) const;
  HeadlessApp& app_;
  std::string label_;
  mutable std::mutex mutex_;
  HeadlessWindowState state_;
  std::map<std::string, std::size_t, std::less<>> asked_;
  bool destroyed_ = false;
  std::vector<WindowEventHandler> handlers_;
  NewWindowHandler on_new_window_;
  HeadlessWebview webview_;
};

}  // namespace zorvi::platform::headless
