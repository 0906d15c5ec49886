#include "platform/desktop/desktop_application.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/strcat.h"
#include "context/asset_request.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/ipc_message.h"
#include "platform/desktop/page_bridge.h"
#include "platform/frontend_address.h"

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kLoopEnded = "the event loop has ended";
// A test run names a script with this variable; it runs at the end of every page's load and
// reports through the "zorviTest" message handler, printed as "[desktop-test] <label> <json>"
// lines; the messages "mark" and "marks" time things with this process's clock (below).
constexpr const char* kTestScriptVariable = "ZORVI_DESKTOP_TEST_SCRIPT";
constexpr const char* kTestHandler = "zorviTest";

std::vector<std::string> deep_link_schemes(const context::AppContext& ctx) {
  std::vector<std::string> schemes;
  auto it = ctx.config.service_settings.find("deep-link");
  if (it == ctx.config.service_settings.end()) return schemes;
  if (auto d = it->find("desktop"); d != it->end() && d->is_object())
    if (auto list = d->find("schemes"); list != d->end() && list->is_array())
      for (const auto& v : *list)
        if (v.is_string()) schemes.push_back(v.get<std::string>());
  return schemes;
}

std::string product_name(const context::AppContext& ctx) {
  return ctx.config.product_name.value_or(std::string(context::kProductName));
}

void respond(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, GBytes* body,
             bool cors) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (cors) {
    // The page reads the reply across schemes (zorvi-app to zorvi-ipc), and needs its type.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    owned);
}

GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

// A transport failure, not a reply: what a page gets for a message the channel dropped.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("zorvi-ipc"), 1, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One command call in flight. The request is answered once: with the reply, or, when every copy
// of the sink is gone without one, with a transport failure.
struct PendingCall {
  PendingCall(WebKitURISchemeRequest* r, MainThreadQueue& q) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), queue(q) {}
  ~PendingCall() {
    if (answered.exchange(true)) return;
    finish([](WebKitURISchemeRequest* r) { fail(r, "the command was dropped"); });
  }
  void answer(Reply reply) {
    if (answered.exchange(true)) return;
    auto encoded = std::make_shared<EncodedReply>(encode_reply(reply));
    finish([encoded](WebKitURISchemeRequest* r) {
      respond(r, encoded->status, encoded->content_type, bytes_of(std::move(encoded->body)), true);
    });
  }
  template <class F>
  void finish(F&& f) {
    WebKitURISchemeRequest* r = request;
    if (queue.is_main_thread()) {
      f(r);
      g_object_unref(r);
      return;
    }
    // When the loop has ended the request is left to the process's end.
    queue.post([r, f = std::forward<F>(f)] {
      f(r);
      g_object_unref(r);
    });
  }
  WebKitURISchemeRequest* request;
  MainThreadQueue& queue;
  std::atomic<bool> answered{false};
};

void add_script(WebKitUserContentManager* content, const std::string& source, WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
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
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      bus_([this](const std::string& label, std::string_view name, const Json& payload,
                  const std::vector<std::uint64_t>& ids) { deliver_to_page(label, event_delivery_script(name, payload, ids)); }),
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
  services_.paths = &paths_;
  services_.notifications = &notifications_;
  services_.deep_link = &deep_link_;
  services_.opener = &opener_;
  services_.dialogs = &dialogs_;
  services_.autostart = &autostart_;
  services_.clipboard = &clipboard_;
  services_.shortcuts = &shortcuts_;
  services_.tray = &tray_;
  if (builder_.on_shortcut) shortcuts_.set_handler(builder_.on_shortcut);
  shortcuts_.attach();
  channel_ = std::make_unique<CommandChannel>(*this, bus_, builder_.dispatch);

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

void DesktopApp::load_test_probe() {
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
        if (window_spec.label.empty()) return std::unexpected("a window needs a label");
        auto window = std::make_shared<DesktopWindow>(*this, window_spec);
        {
          std::lock_guard lock(mutex_);
          if (exiting_) return std::unexpected(std::string(kLoopEnded));
          if (windows_.contains(window_spec.label))
            return std::unexpected("a window labelled `" + window_spec.label + "` already exists");
          // Known before it loads: its first requests already ask for it by webview.
          windows_.emplace(window_spec.label, window);
        }
        if (auto built = window->build(window_spec); !built) {
          std::lock_guard lock(mutex_);
          windows_.erase(window_spec.label);
          return std::unexpected(built.error());
        }
        return std::static_pointer_cast<Window>(window);
      },
      Result(std::unexpected(std::string(kLoopEnded))));
}

std::shared_ptr<Window> DesktopApp::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> DesktopApp::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [_, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<DesktopWindow> DesktopApp::window_for_view(WebKitWebView* view) const {
  std::lock_guard lock(mutex_);
  for (const auto& [_, w] : windows_)
    if (view && w->web_view() == view) return w;
  return nullptr;
}

GtkWindow* DesktopApp::dialog_parent() const {
  std::lock_guard lock(mutex_);
  for (const auto& [_, w] : windows_)
    if (w->gtk_window() && gtk_window_is_active(w->gtk_window())) return w->gtk_window();
  auto it = windows_.find(context::kMainWindowLabel);
  return it == windows_.end() ? nullptr : it->second->gtk_window();
}

void DesktopApp::emit(const EventTarget& target, std::string_view name, const Json& payload) {
  bus_.emit(target, name, payload);
}

ListenerId DesktopApp::listen(std::string name, EventHandler handler) {
  return bus_.listen_native(std::move(name), std::move(handler));
}

void DesktopApp::unlisten(ListenerId id) { bus_.unlisten_native(id); }

std::vector<std::string> DesktopApp::registered_services() const {
  std::vector<std::string> names;
  for (const auto& s : builder_.services) names.push_back(s.name);
  return names;
}

void DesktopApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
  }
  if (!queue_.post([this] { finish_exit(); })) return;
}

void DesktopApp::restart() {
  restart_ = true;
  exit(0);
}

void DesktopApp::finish_exit() {
  if (on_run_event_) {
    on_run_event_(*this, RunEvent::ExitRequested);
    on_run_event_(*this, RunEvent::Exit);
  }
  gtk_main_quit();
}

// ---- hooks from the windows (main thread) ----

void DesktopApp::window_event(DesktopWindow& window, const WindowEvent& event) {
  if (builder_.on_window_event) builder_.on_window_event(*this, window, event);
}

void DesktopApp::page_load(const std::string& label, PageLoadEvent event) {
  // The page that registered these listeners is going away.
  if (event.phase == PageLoadPhase::Started) bus_.forget_page(label);
  if (builder_.on_page_load) builder_.on_page_load(*this, label, event);
}

void DesktopApp::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    last = windows_.empty() && !exiting_;
  }
  bus_.forget_page(label);
  // As with any desktop program: closing its last window ends it.
  if (last) exit(0);
}

void DesktopApp::deliver_to_page(const std::string& label, const std::string& script) {
  auto deliver = [this, label, script] {
    std::shared_ptr<DesktopWindow> window;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it != windows_.end()) window = it->second;
    }
    if (window) window->evaluate(script);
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
  static_cast<DesktopApp*>(self)->handle_ipc(request);
}

void DesktopApp::handle_ipc(WebKitURISchemeRequest* request) {
  auto window = window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return fail(request, "the request came from no window of this application");

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) return respond(request, 204, "text/plain", bytes_of(std::string()), true);
  if (!method || std::strcmp(method, "POST") != 0) return fail(request, "commands are sent with POST");

  Headers headers;
  std::optional<std::string> key, origin;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&it, soup);
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // The key authenticates the transport; commands never see it.
      if (g_ascii_strcasecmp(name, kInvokeKeyHeader.data()) == 0) key = value;
      else headers.add(name, value);
      if (g_ascii_strcasecmp(name, "Origin") == 0) origin = value;
    }
  }
  // Messages without the key get no reply at all.
  if (!key || !same_secret(*key, channel_->invoke_key())) return fail(request, "the message was dropped");

  auto pending = std::make_shared<PendingCall>(request, queue_);
  auto name = command_name_from_path(webkit_uri_scheme_request_get_path(request));
  if (!name) return pending->answer(Reply{false, Json("the message names no command")});

  std::vector<std::uint8_t> bytes;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t buffer[16384];
    for (;;) {
      GError* error = nullptr;
      gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
      if (n < 0) {
        g_error_free(error);
        g_object_unref(stream);
        return pending->answer(Reply{false, Json("the command's body could not be read")});
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    g_object_unref(stream);
  }
  auto body = read_call_body(headers.get("Content-Type"), bytes);
  if (!body) return pending->answer(Reply{false, Json(body.error())});

  const char* view_uri = webkit_web_view_get_uri(window->web_view());
  IncomingCall call;
  call.invoke_key = std::move(*key);
  call.name = std::move(*name);
  call.body = std::move(*body);
  call.headers = std::move(headers);
  call.caller.window_label = window->label();
  call.caller.webview_label = window->label();
  call.caller.url = calling_page(view_uri ? view_uri : "", origin);
  channel_->handle(std::move(call), [pending](Reply reply) { pending->answer(std::move(reply)); });
}

// ---- the loop ----

int DesktopApp::run(RunEventHook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  queue_.post([this] {
    if (builder_.setup) {
      auto ok = builder_.setup(*this);
      if (!ok) {
        std::cerr << "Failed to setup app: " << ok.error() << std::endl;
        {
          std::lock_guard lock(mutex_);
          exiting_ = true;
          exit_code_ = 101;
        }
        gtk_main_quit();
        return;
      }
    }
    if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
  });
  gtk_main();
  queue_.close();
  release_toolkit();
  return exit_code_;
}

void DesktopApp::release_toolkit() {
  tear_down();
  tray_.clear();
  shortcuts_.detach();
  web_context_ = {};
  window_icon_ = {};
}

void DesktopApp::tear_down() {
  std::map<std::string, std::shared_ptr<DesktopWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    windows.swap(windows_);
  }
  // Destroyed without events: the application has ended.
  windows.clear();
}

}  // namespace zorvi::platform::desktop
