#pragma once
// A GTK window holding one WebKitGTK webview. Operations may come from any thread; they run on
// the main thread, and the getters wait for their answer there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "platform/desktop/gobject_ptr.h"
#include "platform/window.h"

namespace zorvi::platform::desktop {

class DesktopApp;

class DesktopWebview : public Webview {
 public:
  DesktopWebview(DesktopApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void set_permission_handler(PermissionHandler handler) override;
  Status eval_script(const std::string& script) override;
  // What the view shows (WebKit's snapshot of its visible region), with the widget's device scale
  // and zoom level; the PNG is written on the blocking pool, the answer comes on the main thread.
  void capture_snapshot(SnapshotCallback done) override;

  // Main thread.
  void attach(WebKitWebView* view) { view_ = view; }
  void detach() { view_ = nullptr; }
  WebKitWebView* view() const { return view_; }
  PermissionDecision ask(const PermissionRequest& request) const;

 private:
  DesktopApp& app_;
  std::string label_;
  WebKitWebView* view_ = nullptr;
  mutable std::mutex mutex_;
  PermissionHandler handler_;
};

class DesktopWindow : public Window, public std::enable_shared_from_this<DesktopWindow> {
 public:
  DesktopWindow(DesktopApp& app, const WindowSpec& window_spec);
  ~DesktopWindow() override;

  // Builds the GTK window and its webview and starts loading the page. Main thread.
  Status build(const WindowSpec& window_spec);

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

  // Main thread.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return webview_.view(); }
  DesktopWebview& webview() { return webview_; }
  // Runs the shared delivery body (page_bridge.h) in the page with this page's listener ids.
  void deliver_event(const std::string& body, const std::vector<std::uint64_t>& listener_ids);

 private:
  template <class R, class F>
  R on_main(F&& fn) const;
  Status on_main_status(std::function<Status()> fn) const;
  Status alive() const;

  void deliver(const WindowEvent& event);
  bool request_close();
  void destroyed();
  void apply_size_limits();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_frame_report(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  void watch_frame_origins(WebKitUserContentManager* content);

  DesktopApp& app_;
  std::string label_;
  NewWindowHandler on_new_window_;
  GtkWindow* window_ = nullptr;  // owned by GTK (a toplevel) until destroyed
  DesktopWebview webview_;
  std::atomic<bool> destroyed_{false};

  mutable std::mutex mutex_;
  std::vector<WindowEventHandler> handlers_;
  // Settings GTK does not report back, kept as last asked.
  bool other_origin_frames_ = false;  // since the page's load started; main thread
  bool always_on_top_ = false;
  bool minimized_ = false;
  bool fullscreen_ = false;
  bool resizable_ = true;
  LogicalSize size_;
  std::optional<LogicalSize> min_size_, max_size_;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;
  int last_scale_ = 1;
};

}  // namespace zorvi::platform::desktop
