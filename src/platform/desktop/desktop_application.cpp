#include "platform/desktop/desktop_application.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include "base/async.h"
#include "base/strcat.h"
#include "context/asset_request.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/ipc_message.h"
#include "platform/desktop/ipc_scheme.h"
#include "platform/desktop/logind_power.h"
#include "platform/desktop/pulse_audio_host.h"
#include "platform/desktop/secret_service_store.h"
#include "platform/desktop/page_bridge.h"
#include "platform/frontend_address.h"

namespace zorvi::platform::desktop {

namespace {

// A test run names a script with this variable; it runs at the end of every page's load and
// reports through the "zorviTest" message handler, printed as "[desktop-test] <label> <json>"
// lines; the messages "mark" and "marks" time things with this process's clock (below).
#if defined(ZORVI_TEST_HOOKS)
constexpr const char* kTestScriptVariable = "ZORVI_DESKTOP_TEST_SCRIPT";
#endif
constexpr const char* kTestHandler = "zorviTest";

constexpr std::chrono::seconds kStartUpTrimDelay{1};

std::string product_name(const context::AppContext& ctx) {
  return ctx.config.product_name.value_or(std::string(context::kProductName));
}

// Only into top-level documents of the application's own origin: the bootstrap carries the
// invocation key, which a remote page or a frame must never see.
void add_script(WebKitUserContentManager* content, const std::string& source, WebKitUserScriptInjectionTime when) {
  static const std::string own_pages = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer label) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A page's clock is coarse (1 ms): "mark" notes this process's clock, in microseconds, and
  // "marks" prints what was noted, on one line, so that noting costs next to nothing.
  if (jsc_value_is_string(value)) {
    static std::vector<gint64> marks;
    GCharPtr text(jsc_value_to_string(value));
    if (text && std::strcmp(text.get(), "mark") == 0) {
      marks.push_back(g_get_monotonic_time());
      return;
    }
    if (text && std::strcmp(text.get(), "marks") == 0) {
      std::string line = base::cat("[desktop-test] ", static_cast<const char*>(label), " marks");
      for (auto m : marks) line += base::cat(" ", m);
      marks.clear();
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return;
    }
  }
  GCharPtr json(jsc_value_to_json(value, 0));
  std::printf("[desktop-test] %s %s\n", static_cast<const char*>(label), json ? json.get() : "null");
  std::fflush(stdout);
}

}  // namespace

DesktopApp::DesktopApp(AppBuilder builder, context::AppContext context, LaunchOptions options)
    : AppCore(std::move(builder), std::move(context), std::move(options),
              [this](const PageEvent& event) { deliver_event(event); }),
      paths_(context_.config.identifier),
      notifications_(product_name(context_)),
      deep_link_(*this, paths_, context_.config.identifier, product_name(context_), deep_link_schemes(context_),
                 options_.args),
      dialogs_(queue_, [this] { return dialog_parent(); }),
      autostart_(paths_, context_.config.identifier, product_name(context_)),
      clipboard_(queue_),
      shortcuts_(queue_),
      tray_(queue_, [this] {
        auto cache = paths_.app_cache_dir();
        return cache ? *cache / "tray" : std::filesystem::temp_directory_path() / (context_.config.identifier + "-tray");
      }) {
  install_services(paths_, notifications_, deep_link_, opener_, dialogs_, autostart_, clipboard_, shortcuts_, tray_,
                   {.credentials = make_secret_service_store(),
                    .power = make_logind_power(),
                    .audio = make_pulse_audio_host()});
  shortcuts_.attach();

  const auto& icon = context_.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4)
    // The pixels are compiled in and outlive the image, so GDK may use them in place.
    window_icon_ = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr));

  page_scripts_ = builder_.page_scripts;
  set_up_web_context();
  load_test_probe();
}

DesktopApp::~DesktopApp() {
  // GTK and WebKit objects may only go on the main thread; a handle dropped elsewhere after the
  // loop ended finds them released already (see run()).
  if (queue_.is_main_thread()) release_toolkit();
  else {
    (void)web_context_.release();
    (void)window_icon_.release();
  }
}

void DesktopApp::set_up_web_context() {
  // Web storage and caches live with the application's own folders, not in a shared place.
  auto data = paths_.app_local_data_dir();
  auto cache = paths_.app_cache_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache)
    manager = webkit_website_data_manager_new("base-data-directory", (*data / "webview").c_str(), "base-cache-directory",
                                              (*cache / "webview").c_str(), nullptr);
  else
    manager = webkit_website_data_manager_new_ephemeral();
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);

  WebKitWebContext* ctx = web_context_.get();
  std::string app_scheme(kAppScheme), ipc_scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), &DesktopApp::serve_asset, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, ipc_scheme.c_str(), &DesktopApp::serve_ipc, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const auto& scheme : {app_scheme, ipc_scheme}) {
    // Secure: pages of ours are secure contexts (clipboard, media devices). CORS-enabled: the
    // front end may fetch across the two schemes.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

void DesktopApp::page_loaded() {
  if (std::exchange(start_up_trimmed_, true)) return;
  // Start-up frees much of what it built (the configuration's text, setup's work) and leaves the
  // pages in the threads' heaps; once the first page is up they go back to the system. A moment
  // later, so that the trim, which holds each heap's lock in turn, stays out of the first paint.
  (void)base::Runtime::global().post_after(kStartUpTrimDelay, [] { (void)::malloc_trim(0); });
}

void DesktopApp::load_test_probe() {
  // A build without test hooks has not even the variable's name.
#if defined(ZORVI_TEST_HOOKS)
  const char* path = std::getenv(kTestScriptVariable);
  if (!path || !*path) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "[desktop] the test script " << path << " could not be read" << std::endl;
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  test_probe_ = text.str();
#endif
}

GObjectPtr<WebKitUserContentManager> DesktopApp::content_manager_for(const std::string& label) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_script(content.get(), bootstrap_script(channel_->invoke_key(), label), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  for (const auto& script : page_scripts_) add_script(content.get(), script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  if (test_probe_) {
    std::string signal = std::string("script-message-received::") + kTestHandler;
    // The label outlives the content manager: the window keeps its label for good.
    g_signal_connect_data(content.get(), signal.c_str(), G_CALLBACK(on_test_message), g_strdup(label.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content.get(), kTestHandler);
    add_script(content.get(), *test_probe_, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  }
  return content;
}

// ---- App ----

bool DesktopApp::run_on_main_thread(std::function<void()> task) { return queue_.post(std::move(task)); }

bool DesktopApp::is_main_thread() const { return queue_.is_main_thread(); }

std::expected<std::shared_ptr<Window>, std::string> DesktopApp::create_window(WindowSpec window_spec) {
  using Result = std::expected<std::shared_ptr<Window>, std::string>;
  return call_on_main<Result>(
      queue_,
      [&]() -> Result {
        if (window_spec.label.empty()) return std::unexpected(std::string(kWindowNeedsLabel));
        auto window = std::make_shared<DesktopWindow>(*this, window_spec);
        // Known before it loads: its first requests already ask for it by webview.
        if (auto added = add_window(window_spec.label, window); !added) return std::unexpected(added.error());
        if (auto built = window->build(window_spec); !built) {
          drop_window(window_spec.label);
          return std::unexpected(built.error());
        }
        return std::static_pointer_cast<Window>(window);
      },
      Result(std::unexpected(std::string(kLoopEnded))));
}

std::vector<std::shared_ptr<DesktopWindow>> DesktopApp::desktop_windows() const {
  std::vector<std::shared_ptr<DesktopWindow>> out;
  // Every window of this backend is one of its own.
  for (auto& w : windows()) out.push_back(std::static_pointer_cast<DesktopWindow>(w));
  return out;
}

std::shared_ptr<DesktopWindow> DesktopApp::window_for_view(WebKitWebView* view) const {
  if (!view) return nullptr;
  for (auto& w : desktop_windows())
    if (w->web_view() == view) return w;
  return nullptr;
}

GtkWindow* DesktopApp::dialog_parent() const {
  auto all = desktop_windows();
  for (const auto& w : all)
    if (w->gtk_window() && gtk_window_is_active(w->gtk_window())) return w->gtk_window();
  auto main = std::static_pointer_cast<DesktopWindow>(get_window(context::kMainWindowLabel));
  return main ? main->gtk_window() : nullptr;
}

void DesktopApp::end_loop() { gtk_main_quit(); }

void DesktopApp::deliver_event(const PageEvent& event) {
  // One script for the whole emit, around the payload's one serialisation; each page runs the
  // same text with its own listener ids.
  auto body = std::make_shared<const std::string>(event_delivery_body(event.name, *event.payload_json));
  auto deliver = [this, body, pages = event.pages] {
    for (const auto& page : pages)
      if (auto window = std::static_pointer_cast<DesktopWindow>(get_window(page.webview_label)))
        window->deliver_event(*body, page.listener_ids);
  };
  if (queue_.is_main_thread()) deliver();
  else queue_.post(std::move(deliver));
}

// ---- the two schemes (main thread) ----

void DesktopApp::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = context::resolve_asset_request(app->context_.assets, uri ? uri : "", kAppOrigin);
  if (!served) {
    respond(request, 404, "text/plain", bytes_of(served.error()), false);
    return;
  }
  std::string type = served->mime_type;
  // Pages are served as UTF-8 text; say so, or the engine would guess.
  if (type == "text/html") type += "; charset=utf-8";
  respond(request, 200, type, bytes_of(std::move(served->body)), false);
}

void DesktopApp::serve_ipc(WebKitURISchemeRequest* request, gpointer self) {
  serve_ipc_request(request, *static_cast<DesktopApp*>(self));
}

// ---- the loop ----

int DesktopApp::run(RunEventHook on_run_event) {
  queue_.post([this, hook = std::move(on_run_event)]() mutable {
    if (!run_setup(std::move(hook))) gtk_main_quit();
  });
  gtk_main();
  queue_.close();
  release_toolkit();
  return exit_code();
}

void DesktopApp::release_toolkit() {
  tear_down();
  tray_.clear();
  shortcuts_.detach();
  web_context_ = {};
  window_icon_ = {};
}

void DesktopApp::tear_down() {
  // Destroyed without events: the application has ended.
  auto windows = take_windows();
  windows.clear();
}

}  // namespace zorvi::platform::desktop
