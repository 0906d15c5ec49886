/*
 * Builds one GTK window holding one WebKit view and carries out the operations on it. Callers on
 * other threads reach GTK through the app's queue: on_main waits for an answer, while eval_script
 * and with_webview only post. In the other direction, GTK and WebKit signals enter static handlers
 * that get the window as user data, record state and pass events through deliver to the window's
 * handlers and then to the app. However the window goes away, GTK's "destroy" signal leads to
 * destroyed(), which clears the view and the window pointer; later operations then answer that the
 * window is closed.
 */
#include "platform/desktop/desktop_window.h"

#include <gdk/gdkx.h>
// Xlib's Status macro would rename the platform layer's Status type.
#undef Status

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/async.h"
#include "base/strcat.h"
#include "platform/desktop/ipc_message.h"
#include "platform/desktop/desktop_application.h"
#include "platform/desktop/gdk_monitors.h"
#include "platform/desktop/page_bridge.h"
#include "platform/frontend_address.h"

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kWindowClosed = "the window is closed";
constexpr std::string_view kLoopEnded = "the event loop has ended";

// Rounds to the nearest unit, halves away from zero: 100.5 gives 101 and -0.5 gives -1.
int px(double logical) { return static_cast<int>(std::lround(logical)); }

// Turns GTK units into device pixels: 800 at scale 2 gives 1600. A negative length counts as 0,
// since the result is unsigned.
std::uint32_t physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(0, logical) * scale); }

// One snapshot WebKit is taking; the view's geometry is read when it starts.
struct PendingSnapshot {
  AppHandle app;
  SnapshotCallback done;
  double scale = 0;
  double zoom = 0;
  // In device pixels, unlike the allocated width it comes from: a view 800 units wide at scale 2
  // gives 1600.
  double bounds_width = 0;
};

// Cairo calls this once for each chunk of the PNG, so the bytes are appended. An exception must
// not pass through Cairo's C frames; it becomes a status that the write call returns to
// snapshot_taken.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

// Takes over the PendingSnapshot that capture_snapshot released into the user data. It becomes
// shared because both the encoding task and the answer posted after it hold it. A failed capture
// is answered right here, on the main thread.
void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  std::shared_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "WebKit returned no image";
    g_clear_error(&error);
    pending->done(std::unexpected(SnapshotError{SnapshotFailure::Failed, std::move(message)}));
    return;
  }
  // Encoding a large view takes long enough to stall the page: it happens off the main thread.
  // If the loop has ended by then, the capture goes unanswered.
  base::Runtime::global().spawn_blocking([pending, surface] {
    // Shared so that the bytes outlive the encoding task until the main thread moves them into the
    // answer.
    auto png = std::make_shared<std::vector<std::uint8_t>>();
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, &append_png, png.get());
    // The finish call handed over the surface, so it is released here once encoded. The status is
    // a plain value and can still be read afterwards.
    cairo_surface_destroy(surface);
    auto app = pending->app;
    app->run_on_main_thread([pending, png, status] {
      if (status != CAIRO_STATUS_SUCCESS) {
        pending->done(std::unexpected(SnapshotError{SnapshotFailure::Unreadable, cairo_status_to_string(status)}));
        return;
      }
      pending->done(SnapshotImage{std::move(*png), pending->scale, pending->zoom, pending->bounds_width});
    });
  });
}


}  // namespace

// ---- webview ----

void DesktopWebview::set_permission_handler(PermissionHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Calls a copy of the handler outside the lock, so a handler may itself call
// set_permission_handler without blocking on the mutex. With no handler set the answer is Default,
// which leaves the request to WebKit.
PermissionDecision DesktopWebview::ask(const PermissionRequest& request) const {
  PermissionHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  return handler ? handler(request) : PermissionDecision::Default;
}

// Starts the script without waiting for its result or reporting its errors. On the main thread a
// closed window is reported; from another thread success means only that the script was queued,
// and it is dropped if the view is gone when its turn comes.
Status DesktopWebview::eval_script(const std::string& script) {
  auto run = [this, script] {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  };
  if (app_.queue().is_main_thread()) {
    if (!view_) return std::unexpected(std::string(kWindowClosed));
    run();
    return {};
  }
  if (!app_.queue().post(run)) return std::unexpected(std::string(kLoopEnded));
  return {};
}

// Reads the view directly, so it belongs on the main thread. Every answer goes through the
// callback: a closed window calls it before this returns, a capture calls it later from
// snapshot_taken.
void DesktopWebview::capture_snapshot(SnapshotCallback done) {
  if (view_ == nullptr)
    return done(std::unexpected(SnapshotError{SnapshotFailure::Unavailable, std::string(kWindowClosed)}));
  auto* widget = GTK_WIDGET(view_);
  // Ownership passes through the C callback's user data; snapshot_taken frees it.
  auto* pending = new PendingSnapshot{app_.handle(), std::move(done)};
  pending->scale = gtk_widget_get_scale_factor(widget);
  pending->zoom = webkit_web_view_get_zoom_level(view_);
  pending->bounds_width = static_cast<double>(gtk_widget_get_allocated_width(widget)) * pending->scale;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               &snapshot_taken, pending);
}

// ---- window ----

DesktopWindow::DesktopWindow(DesktopApp& app, const WindowSpec& window_spec)
    : app_(app), label_(window_spec.label), on_new_window_(window_spec.on_new_window), webview_(app, window_spec.label) {}

DesktopWindow::~DesktopWindow() {
  if (window_ && app_.queue().is_main_thread()) {
    // The handlers go first: destroying the widget emits "destroy", and destroyed() would then
    // call shared_from_this() on an object already in its destructor, which throws. GTK is touched
    // only on the main thread.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (auto* view = webview_.view()) g_signal_handlers_disconnect_by_data(view, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Runs fn on the main thread and returns its answer. The closed check sits inside the queued
// lambda because the window may go away between the call and its turn. Captures are by reference,
// so this relies on call_on_main not returning while the lambda can still run. The last argument
// is the answer when the loop no longer takes work.
template <class R, class F>
R DesktopWindow::on_main(F&& fn) const {
  return call_on_main<R>(
      app_.queue(),
      [&]() -> R {
        if (destroyed_ || !window_) return std::unexpected(std::string(kWindowClosed));
        return fn();
      },
      R(std::unexpected(std::string(kLoopEnded))));
}

Status DesktopWindow::on_main_status(std::function<Status()> fn) const { return on_main<Status>(fn); }

// Reads only the flag, not GTK, so it needs no trip to the main thread.
Status DesktopWindow::alive() const {
  if (destroyed_) return std::unexpected(std::string(kWindowClosed));
  return {};
}

// Creates the widgets, connects the signals, realizes the window, starts the page and only then
// shows the window. It calls GTK directly and so must run on the main thread. The order matters:
// handlers connected after the load began could miss its first event, and the button functions
// need a realized window.
Status DesktopWindow::build(const WindowSpec& window_spec) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, window_spec.title.c_str());
  gtk_window_set_default_size(window_, px(window_spec.width), px(window_spec.height));
  // Kept in logical units because show() needs it again for a fixed-size window.
  size_ = {window_spec.width, window_spec.height};
  resizable_ = window_spec.resizable;
  gtk_window_set_resizable(window_, window_spec.resizable);
  // A limit given for one side only gets a harmless value on the other, as GTK takes them in
  // pairs: a minimum width of 400 alone becomes 400 by 0, a maximum height of 600 alone becomes
  // 1000000 by 600.
  if (window_spec.min_width || window_spec.min_height)
    min_size_ = LogicalSize{window_spec.min_width.value_or(0), window_spec.min_height.value_or(0)};
  if (window_spec.max_width || window_spec.max_height)
    max_size_ = LogicalSize{window_spec.max_width.value_or(1e6), window_spec.max_height.value_or(1e6)};
  apply_size_limits();
  gtk_window_set_decorated(window_, window_spec.decorations);
  gtk_window_set_deletable(window_, window_spec.closable);
  always_on_top_ = window_spec.always_on_top;
  gtk_window_set_keep_above(window_, window_spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, window_spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, window_spec.skip_taskbar);
  gtk_window_set_accept_focus(window_, window_spec.focusable);
  gtk_window_set_focus_on_map(window_, window_spec.focus);
  // An explicit position needs both coordinates; with only one of them the window is centred if
  // that was asked for, and otherwise placed by the window manager.
  if (window_spec.x && window_spec.y) gtk_window_move(window_, px(*window_spec.x), px(*window_spec.y));
  else if (window_spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = app_.window_icon()) gtk_window_set_icon(window_, icon);
  if (window_spec.transparent) {
    // Transparency needs a visual with an alpha channel (a compositing screen).
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    // Keeps GTK from painting the theme's background, which would cover what lies behind the
    // window. The visual above has to be set before the window is realized.
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  auto content = app_.content_manager_for(label_);
  // Done before the view exists, so that the reporting script is in place for the very first page.
  watch_frame_origins(content.get());
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (window_spec.user_agent) webkit_settings_set_user_agent(settings.get(), window_spec.user_agent->c_str());
#if defined(ZORVI_TEST_HOOKS)
  // Stand-in capture devices, so that a test page's getUserMedia reaches the permission request.
  if (const char* mock = std::getenv("ZORVI_TEST_MOCK_CAPTURE"); mock && std::string_view(mock) == "1") {
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);
  }
#endif
  // The context and the content manager can be given to a web view only at construction, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                            "user-content-manager", content.get(), "settings", settings.get(), nullptr));
  if (window_spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    // The view paints a background of its own; it has to be clear as well for the window to show
    // through.
    webkit_web_view_set_background_color(view, &clear);
  }
  // GTK sizes a window that cannot be resized by what its content requests, not by the default
  // size, so the view has to request it.
  if (!window_spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), px(window_spec.width), px(window_spec.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  // The page takes the keyboard as soon as the window is active, the first key press included.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webview_.attach(view);

  // Each handler gets this window as user data, which is also the key by which the destructor
  // disconnects them.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);

  // The window manager's buttons follow the entry; only what is switched off is named.
  gtk_widget_realize(widget);
  // With GDK_FUNC_ALL set, the other bits mean "all except these": ALL | MAXIMIZE leaves
  // everything but maximizing. When nothing is switched off the call is skipped and the window
  // manager's defaults stand.
  int functions = 0;
  if (!window_spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!window_spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!window_spec.closable) functions |= GDK_FUNC_CLOSE;
  if (!window_spec.resizable) functions |= GDK_FUNC_RESIZE;
  if (functions) gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(GDK_FUNC_ALL | functions));
  // The starting point for on_scale_factor, which reports only a departure from this value.
  last_scale_ = gtk_widget_get_scale_factor(widget);

  // The view is shown and loading starts even for a window that stays hidden, so its page can be
  // ready before show() is called.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_url(window_spec.url).c_str());
  if (window_spec.visible) {
    gtk_widget_show(widget);
    if (window_spec.focus && window_spec.focusable) (void)set_focus();
  }
  return {};
}

// Sends both limits together because each call replaces the earlier hints as a whole. A limit that
// is not set leaves its bit out of the mask, which lifts it: after set_min_size(nullopt) only the
// maximum, if there is one, remains.
void DesktopWindow::apply_size_limits() {
  if (!window_) return;
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size_) {
    geometry.min_width = px(min_size_->width);
    geometry.min_height = px(min_size_->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_size_) {
    geometry.max_width = px(max_size_->width);
    geometry.max_height = px(max_size_->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GdkWindowHints(hints));
}

// Runs `body` as the body of an async JavaScript function whose one argument, named by
// kDeliveryIds, holds the ids as text: 3 and 7 arrive as "[3,7]", no ids as "[]". Nothing waits
// for the outcome, and without a view the event is dropped.
void DesktopWindow::deliver_event(const std::string& body, const std::vector<std::uint64_t>& listener_ids) {
  auto* view = webview_.view();
  if (!view) return;
  // The engine takes plain values only as a function's arguments: the ids go as JSON text.
  std::string ids = "[";
  for (std::size_t i = 0; i < listener_ids.size(); ++i) ids += base::cat(i ? "," : "", listener_ids[i]);
  ids += "]";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", kDeliveryIds, g_variant_new_string(ids.c_str()));
  // The arguments are floating: the call takes them.
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// Handlers run on a copy, outside the lock, because they may call back into methods that take the
// same mutex, such as on_window_event or is_minimized. The app hears of the event after them.
void DesktopWindow::deliver(const WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, event);
  app_.window_event(*this, event);
}

// Asks whether the window may close. The flag is read only after the handlers and the app have
// seen the event, so each of them has had its chance to prevent it.
bool DesktopWindow::request_close() {
  WindowEvent event{WindowEventKind::CloseRequested};
  deliver(event);
  return !*event.close_prevented;
}

void DesktopWindow::destroyed() {
  // The exchange lets only the first call through, so Destroyed is delivered once.
  if (destroyed_.exchange(true)) return;
  // The app may drop its reference in window_destroyed; this one keeps the object alive until the
  // method ends.
  auto self = shared_from_this();
  webview_.detach();
  // Cleared before the event goes out, so that a handler calling an operation gets the "closed"
  // error instead of reaching a widget that is being torn down.
  window_ = nullptr;
  deliver(WindowEvent{WindowEventKind::Destroyed});
  app_.window_destroyed(label_);
}

// ---- GTK and WebKit signals (main thread) ----

gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // GTK reads TRUE as "handled, keep the window". FALSE lets its default go on to destroy the
  // window, which leads to on_destroy.
  return static_cast<DesktopWindow*>(self)->request_close() ? FALSE : TRUE;
}

void DesktopWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<DesktopWindow*>(self)->destroyed(); }

gboolean DesktopWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<DesktopWindow*>(self)->deliver(WindowEvent{WindowEventKind::Focused, true});
  // FALSE lets GTK's own focus handling continue after the event is delivered.
  return FALSE;
}

gboolean DesktopWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<DesktopWindow*>(self)->deliver(WindowEvent{WindowEventKind::Focused, false});
  return FALSE;
}

// Records the state the window manager reports. Only bits in changed_mask are taken over, so a
// change of one state leaves the stored value of the others alone.
gboolean DesktopWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  std::lock_guard lock(w->mutex_);
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) w->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE) w->always_on_top_ = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    w->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

// GTK reports position and size in one event; comparing with the last values splits it into Moved,
// Resized, both in that order, or neither. The lock ends before the delivery because deliver takes
// the same mutex.
gboolean DesktopWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  bool moved = false, resized = false;
  {
    std::lock_guard lock(w->mutex_);
    moved = event->x != w->last_x_ || event->y != w->last_y_;
    resized = event->width != w->last_width_ || event->height != w->last_height_;
    w->last_x_ = event->x;
    w->last_y_ = event->y;
    w->last_width_ = event->width;
    w->last_height_ = event->height;
  }
  if (moved) w->deliver(WindowEvent{WindowEventKind::Moved});
  if (resized) w->deliver(WindowEvent{WindowEventKind::Resized});
  return FALSE;
}

void DesktopWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (!w->window_) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window_));
  // The notification can arrive without a new value; only a real change is passed on.
  if (scale == w->last_scale_) return;
  w->last_scale_ = scale;
  w->deliver(WindowEvent{WindowEventKind::ScaleFactorChanged});
}

// Reports the start and the end of a load; the phases between them are passed over. A missing
// address is reported as empty text.
void DesktopWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (load == WEBKIT_LOAD_STARTED) {
    w->other_origin_frames_ = false;  // a new page: the frames of the old one are gone
    w->app_.page_load(w->label_, PageLoadEvent{uri ? uri : "", PageLoadPhase::Started});
  } else if (load == WEBKIT_LOAD_FINISHED) {
    w->app_.page_load(w->label_, PageLoadEvent{uri ? uri : "", PageLoadPhase::Finished});
    w->app_.page_loaded();
  }
}

gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  // FALSE leaves ordinary navigations and responses to WebKit's default decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* w = static_cast<DesktopWindow*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No page opens a second in-app window: the handler decides where the address goes.
  if (w->on_new_window_) (void)w->on_new_window_(uri ? uri : "");
  // Ignoring the decision stops WebKit from opening anything, also when no handler is set; TRUE
  // tells it that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Treats requests that arrive through the "create" signal as on_decide_policy does; returning no
// widget means that no new view is made.
GtkWidget* DesktopWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (w->on_new_window_) (void)w->on_new_window_(uri ? uri : "");
  return nullptr;
}

namespace {

// WebKitGTK 4.1 does not say which frame a permission request comes from. So every frame tells,
// before any script of its own runs, whether it may read the top page's address: a frame that
// may not is of another origin, and while the page holds one no microphone request is taken as
// the page's own. A frame can only ever add to the refusals by posting here.
constexpr const char* kFrameReportHandler = "zorviFrameOrigin";
// Reading the top page's address throws in a frame of another origin, and the catch turns that
// into a report. A frame of the same origin gets a string and stays silent. The handler name in
// the script must match kFrameReportHandler.
constexpr const char* kFrameReportScript = R"JS((() => {
  if (window === window.top) return;
  let same = false;
  try { same = typeof window.top.location.href === 'string'; } catch (e) { same = false; }
  if (!same) window.webkit.messageHandlers.zorviFrameOrigin.postMessage('other-origin');
})();)JS";

}  // namespace

void DesktopWindow::watch_frame_origins(WebKitUserContentManager* content) {
  std::string signal = std::string("script-message-received::") + kFrameReportHandler;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_frame_report), this);
  webkit_user_content_manager_register_script_message_handler(content, kFrameReportHandler);
  WebKitUserScript* script = webkit_user_script_new(kFrameReportScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);
}

// The message's content is not read: any post sets the flag, and only the start of a new load
// clears it.
void DesktopWindow::on_frame_report(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<DesktopWindow*>(self)->other_origin_frames_ = true;
}

gboolean DesktopWindow::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const char* page = webkit_web_view_get_uri(view);
  // This is the address of the top page, not of the frame that asks, which is why the frame flag
  // is passed along with it.
  std::string origin = page ? page_origin(page) : std::string();
  std::vector<std::string> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back("microphone");
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back("camera");
    // Keeps the list from being empty; otherwise the loop below would ask nobody and its initial
    // Allow would stand.
    if (kinds.empty()) kinds.push_back("other");
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.push_back("geolocation");
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.push_back("notifications");
  } else {
    kinds.push_back("other");
  }
  // A request for several devices is granted only when every one of them is.
  PermissionDecision decision = PermissionDecision::Allow;
  // Deny ends the loop at once, and Default can no longer be raised to Allow by a later kind.
  // Microphone allowed and camera Default gives Default, so the whole request is left to WebKit by
  // returning FALSE.
  for (const auto& kind : kinds) {
    auto d = w->webview_.ask(PermissionRequest{kind, origin, w->other_origin_frames_});
    if (d == PermissionDecision::Deny) {
      decision = PermissionDecision::Deny;
      break;
    }
    if (d == PermissionDecision::Default) decision = PermissionDecision::Default;
  }
  if (decision == PermissionDecision::Allow) webkit_permission_request_allow(request);
  else if (decision == PermissionDecision::Deny) webkit_permission_request_deny(request);
  else return FALSE;
  return TRUE;
}

// ---- operations ----

Status DesktopWindow::show() {
  return on_main_status([this]() -> Status {
    // A fixed-size window realized hidden has had its layout done while unmapped; mapping it
    // later sends no size of its own and the X window keeps the size it was realized with.
    if (!resizable_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) {
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
        gdk_window_resize(gdk, std::max(1, px(size_.width)), std::max(1, px(size_.height)));
    }
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Status DesktopWindow::hide() {
  return on_main_status([this]() -> Status {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Status DesktopWindow::set_focus() {
  return on_main_status([this]() -> Status {
    // The server's current time lets the window manager see a fresh request rather than an
    // old one it may refuse as focus stealing.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Only X11 has a server time to ask for; on other display systems GDK_CURRENT_TIME stays.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(window_, time);
    return {};
  });
}

Status DesktopWindow::unminimize() {
  return on_main_status([this]() -> Status {
    gtk_window_deiconify(window_);
    return {};
  });
}

Status DesktopWindow::minimize() {
  return on_main_status([this]() -> Status {
    gtk_window_iconify(window_);
    return {};
  });
}

// The wanted value is stored at once, so is_always_on_top() reflects it straight away;
// on_window_state later replaces it if the window manager reports a change.
Status DesktopWindow::set_always_on_top(bool on) {
  return on_main_status([this, on]() -> Status {
    {
      std::lock_guard lock(mutex_);
      always_on_top_ = on;
    }
    gtk_window_set_keep_above(window_, on);
    return {};
  });
}

Status DesktopWindow::set_size(LogicalSize size) {
  return on_main_status([this, size]() -> Status {
    size_ = size;
    // A fixed-size window follows its content's request, as in build(), so resizing the window
    // alone would not be enough.
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(webview_.view()), px(size.width), px(size.height));
    // GTK accepts only positive sizes, so 0 by 0 becomes 1 by 1.
    gtk_window_resize(window_, std::max(1, px(size.width)), std::max(1, px(size.height)));
    return {};
  });
}

// Passing no size lifts the minimum; the maximum set in build() is sent again unchanged.
Status DesktopWindow::set_min_size(std::optional<LogicalSize> size) {
  return on_main_status([this, size]() -> Status {
    min_size_ = size;
    apply_size_limits();
    return {};
  });
}

Status DesktopWindow::set_position(LogicalPosition position) {
  return on_main_status([this, position]() -> Status {
    gtk_window_move(window_, px(position.x), px(position.y));
    return {};
  });
}

Status DesktopWindow::set_physical_position(PhysicalPosition position) {
  return on_main_status([this, position]() -> Status {
    // GTK places windows in its own (scaled) units.
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    gtk_window_move(window_, position.x / scale, position.y / scale);
    return {};
  });
}

// Only asks the window manager. The stored state follows in on_window_state, so is_fullscreen()
// may still give the old answer right after this.
Status DesktopWindow::set_fullscreen(bool on) {
  return on_main_status([this, on]() -> Status {
    if (on) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
    return {};
  });
}

Status DesktopWindow::set_skip_taskbar(bool skip) {
  return on_main_status([this, skip]() -> Status {
    gtk_window_set_skip_taskbar_hint(window_, skip);
    gtk_window_set_skip_pager_hint(window_, skip);
    return {};
  });
}

Status DesktopWindow::navigate(const std::string& url) {
  return on_main_status([this, url]() -> Status {
    webkit_web_view_load_uri(webview_.view(), page_url(url).c_str());
    return {};
  });
}

Status DesktopWindow::close() {
  return on_main_status([this]() -> Status {
    // The same question as for the title bar's close button. The window is checked again because a
    // handler may have destroyed it while being asked.
    if (request_close() && window_) gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Status DesktopWindow::destroy() {
  return on_main_status([this]() -> Status {
    // Skips the CloseRequested question, so no handler can prevent it; "destroy" still runs
    // destroyed() and its event.
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

// Tells whether the window is shown in GTK's sense; a minimized window still counts as visible.
std::expected<bool, std::string> DesktopWindow::is_visible() const {
  return on_main<std::expected<bool, std::string>>([this] { return bool(gtk_widget_get_visible(GTK_WIDGET(window_))); });
}

std::expected<bool, std::string> DesktopWindow::is_focused() const {
  return on_main<std::expected<bool, std::string>>([this] { return bool(gtk_window_is_active(window_)); });
}

// Answers from what on_window_state last recorded, so it can lag behind a minimize() that the
// window manager has not yet carried out.
std::expected<bool, std::string> DesktopWindow::is_minimized() const {
  return on_main<std::expected<bool, std::string>>([this] {
    std::lock_guard lock(mutex_);
    return minimized_;
  });
}

std::expected<bool, std::string> DesktopWindow::is_always_on_top() const {
  return on_main<std::expected<bool, std::string>>([this] {
    std::lock_guard lock(mutex_);
    return always_on_top_;
  });
}

std::expected<bool, std::string> DesktopWindow::is_fullscreen() const {
  return on_main<std::expected<bool, std::string>>([this] {
    std::lock_guard lock(mutex_);
    return fullscreen_;
  });
}

// The size without the window manager's frame, in device pixels: 800 by 600 at scale 2 gives 1600
// by 1200.
std::expected<PhysicalSize, std::string> DesktopWindow::inner_size() const {
  return on_main<std::expected<PhysicalSize, std::string>>([this] {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{physical(w, scale), physical(h, scale)};
  });
}

std::expected<PhysicalSize, std::string> DesktopWindow::outer_size() const {
  return on_main<std::expected<PhysicalSize, std::string>>([this] {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The frame's extents are used only while the window is shown; a hidden one answers with its
    // inner size, without borders.
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{physical(frame.width, scale), physical(frame.height, scale)};
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{physical(w, scale), physical(h, scale)};
  });
}

std::expected<PhysicalPosition, std::string> DesktopWindow::outer_position() const {
  return on_main<std::expected<PhysicalPosition, std::string>>([this] {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Not clamped as sizes are: a position may be negative, and -100 at scale 2 gives -200.
    return PhysicalPosition{x * scale, y * scale};
  });
}

std::expected<double, std::string> DesktopWindow::scale_factor() const {
  return on_main<std::expected<double, std::string>>(
      [this] { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}

std::expected<std::optional<Monitor>, std::string> DesktopWindow::current_monitor() const {
  return on_main<std::expected<std::optional<Monitor>, std::string>>([this] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk) return monitor_of_window(gdk);
    // Without a GDK window the monitor is looked up by the window's position, in GTK's units.
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return monitor_at_point(x, y);
  });
}

// The answer does not depend on this window, but going through on_main asks on the main thread and
// gives the usual error once the window is closed.
std::expected<std::optional<Monitor>, std::string> DesktopWindow::primary_monitor() const {
  return on_main<std::expected<std::optional<Monitor>, std::string>>([] { return primary_monitor_info(); });
}

std::expected<std::vector<Monitor>, std::string> DesktopWindow::available_monitors() const {
  return on_main<std::expected<std::vector<Monitor>, std::string>>([] { return all_monitors(); });
}

std::expected<std::string, std::string> DesktopWindow::url() const {
  return on_main<std::expected<std::string, std::string>>([this] {
    const char* uri = webview_.view() ? webkit_web_view_get_uri(webview_.view()) : nullptr;
    return std::string(uri ? uri : "");
  });
}

std::string DesktopWindow::title() const {
  auto t = on_main<std::expected<std::string, std::string>>([this] {
    const char* text = gtk_window_get_title(window_);
    return std::string(text ? text : "");
  });
  // A closed window and an ended loop give the same empty text as a window without a title.
  return t.value_or("");
}

// Runs fn directly on the main thread; from another thread it posts fn and returns without
// waiting. The queued task holds a reference to keep the window object alive and checks the flag
// again, so fn is silently skipped if the window closed in the meantime, although success was
// returned.
Status DesktopWindow::with_webview(std::function<void(Webview&)> fn) {
  if (auto ok = alive(); !ok) return ok;
  if (app_.queue().is_main_thread()) {
    fn(webview_);
    return {};
  }
  auto self = shared_from_this();
  if (!app_.queue().post([self, fn = std::move(fn)] {
        if (!self->destroyed_) fn(self->webview_);
      }))
    return std::unexpected(std::string(kLoopEnded));
  return {};
}

// Handlers run in the order they were added. One added during a delivery first hears of the next
// event, because deliver works on a copy.
void DesktopWindow::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

}  // namespace zorvi::platform::desktop
