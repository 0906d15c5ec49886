#include "platform/headless/headless_app.h"

#include <iostream>

#include "base/base64.h"
#include "base/url.h"
#include "context/asset_request.h"
#include "platform/frontend_address.h"

namespace zorvi::platform::headless {

namespace {

std::vector<std::string> deep_link_schemes(const context::AppContext& ctx) {
  std::vector<std::string> schemes;
  auto it = ctx.config.service_settings.find("deep-link");
  if (it == ctx.config.service_settings.end()) return schemes;
  const Json& s = *it;
  if (auto d = s.find("desktop"); d != s.end() && d->is_object())
    if (auto list = d->find("schemes"); list != d->end() && list->is_array())
      for (const auto& v : *list)
        if (v.is_string()) schemes.push_back(v.get<std::string>());
  return schemes;
}

std::optional<std::vector<std::string>> startup_links(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = base::Url::parse(args[i]);
    if (url && std::find(schemes.begin(), schemes.end(), std::string(url->scheme())) != schemes.end()) links.push_back(args[i]);
  }
  if (links.empty()) return std::nullopt;
  return links;
}

Monitor default_monitor() {
  Monitor m;
  m.name = "headless-0";
  m.size = {1920, 1080};
  m.work_area_size = {1920, 1040};
  m.scale_factor = 1.0;
  return m;
}

std::optional<Monitor> monitor_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Monitor m = default_monitor();
  m.name = j.value("name", m.name);
  if (auto wa = j.find("work_area"); wa != j.end() && wa->is_object()) {
    m.work_area_position = {wa->value("x", 0), wa->value("y", 0)};
    m.work_area_size = {wa->value("width", 0u), wa->value("height", 0u)};
  }
  if (auto sz = j.find("size"); sz != j.end() && sz->is_object()) m.size = {sz->value("width", 0u), sz->value("height", 0u)};
  m.scale_factor = j.value("scale", 1.0);
  return m;
}

}  // namespace

HeadlessApp::HeadlessApp(AppBuilder builder, context::AppContext context, const LaunchOptions& options,
                         std::FILE* out)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(options),
      output_(out),
      bus_([](const std::string&, std::string_view, const Json&, const std::vector<std::uint64_t>&) {
        // Every event is written once by emit(); pages here have nothing further to run.
      }),
      paths_(context_.config.identifier),
      notifications_(output_, script_),
      deep_link_(*this, output_, deep_link_schemes(context_), startup_links(options.args, deep_link_schemes(context_))),
      opener_(output_, script_),
      dialogs_(*this, output_, script_),
      autostart_(output_, script_),
      clipboard_(output_),
      shortcuts_(output_, script_),
      tray_(output_, script_),
      main_thread_(std::this_thread::get_id()),
      monitor_(default_monitor()) {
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
  channel_ = std::make_unique<CommandChannel>(*this, bus_, builder_.dispatch);
}

HeadlessApp::~HeadlessApp() = default;

bool HeadlessApp::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool HeadlessApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::create_window(WindowSpec window_spec) {
  if (window_spec.label.empty()) return std::unexpected("a window needs a label");
  if (auto f = take_scripted_failure(script_, "create"); !f) return std::unexpected(f.error());
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(window_spec.label)) return std::unexpected("a window labelled `" + window_spec.label + "` already exists");
    w = std::make_shared<HeadlessWindow>(*this, window_spec);
    windows_.emplace(window_spec.label, w);
  }
  auto url = w->snapshot().url;
  page_load(window_spec.label, url, PageLoadPhase::Started);
  page_load(window_spec.label, url, PageLoadPhase::Finished);
  return w;
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [_, w] : windows_) out.push_back(w);
  return out;
}

void HeadlessApp::remove_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  bus_.forget_page(label);
}

void HeadlessApp::emit(const EventTarget& target, std::string_view name, const Json& payload) {
  output_.write(Json{{"event", name}, {"target", target.label.value_or("*")}, {"payload", payload}});
  bus_.emit(target, name, payload);
}

ListenerId HeadlessApp::listen(std::string name, EventHandler handler) {
  return bus_.listen_native(std::move(name), std::move(handler));
}

void HeadlessApp::unlisten(ListenerId id) { bus_.unlisten_native(id); }

std::vector<std::string> HeadlessApp::registered_services() const {
  std::vector<std::string> names;
  for (const auto& s : builder_.services) names.push_back(s.name);
  return names;
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exiting_ || loop_ended_) return;
    exiting_ = true;
    exit_code_ = code;
  }
  run_on_main_thread([this] { finish_exit(); });
}

void HeadlessApp::restart() {
  output_.write(Json{{"service", "process"}, {"restart", true}});
  exit(0);
}

void HeadlessApp::finish_exit() {
  if (on_run_event_) {
    on_run_event_(*this, RunEvent::ExitRequested);
    on_run_event_(*this, RunEvent::Exit);
  }
  std::lock_guard lock(mutex_);
  loop_ended_ = true;
}

void HeadlessApp::set_monitor(Monitor monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = std::move(monitor);
}

Monitor HeadlessApp::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void HeadlessApp::window_event_hook(Window& window, const WindowEvent& event) {
  if (builder_.on_window_event) builder_.on_window_event(*this, window, event);
}

void HeadlessApp::page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  if (phase == PageLoadPhase::Started) bus_.forget_page(label);
  if (builder_.on_page_load) builder_.on_page_load(*this, label, PageLoadEvent{url, phase});
}

void HeadlessApp::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

int HeadlessApp::run(RunEventHook on_run_event, bool read_stdin) {
  main_thread_ = std::this_thread::get_id();
  on_run_event_ = std::move(on_run_event);
  if (builder_.setup) {
    auto ok = builder_.setup(*this);
    if (!ok) {
      std::cerr << "Failed to setup app: " << ok.error() << std::endl;
      return 101;
    }
  }
  if (on_run_event_) on_run_event_(*this, RunEvent::Ready);

  std::thread reader;
  if (read_stdin) {
    // The reader may outlive the loop (it blocks on input), so it keeps the application alive.
    reader = std::thread([self = std::static_pointer_cast<HeadlessApp>(shared_from_this())] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = Json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
          self->output_.write(Json{{"ok", false}, {"error", "the request is not a JSON object"}});
          continue;
        }
        HeadlessApp* app = self.get();
        if (!self->run_on_main_thread([app, request] { app->handle_request(request); })) return;
      }
      // End of input quits through the normal exit path.
      self->exit(0);
    });
    reader.detach();
  }

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty() || loop_ended_; });
      if (tasks_.empty() && loop_ended_) break;
      if (tasks_.empty()) continue;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    std::lock_guard lock(mutex_);
    if (loop_ended_) break;
  }
  // Tasks posted too late never run; dropping them releases what they hold (the hang watch's
  // probe keeps a handle to the application).
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  return exit_code_;
}

void HeadlessApp::reply_error(const Json& id, const std::string& message) {
  output_.write(Json{{"id", id}, {"ok", false}, {"error", message}});
}

Json HeadlessApp::windows_json() const {
  Json out = Json::array();
  std::vector<std::shared_ptr<HeadlessWindow>> ws;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, w] : windows_) ws.push_back(w);
  }
  for (const auto& w : ws) {
    auto s = w->snapshot();
    out.push_back(Json{{"label", w->label()},
                       {"url", s.url},
                       {"visible", s.visible},
                       {"focused", s.focused},
                       {"minimized", s.minimized},
                       {"always_on_top", s.always_on_top},
                       {"size", {{"width", s.size.width}, {"height", s.size.height}}},
                       {"position", {{"x", s.position.x}, {"y", s.position.y}}},
                       {"min_size", s.min_size ? Json{{"width", s.min_size->width}, {"height", s.min_size->height}}
                                               : Json(nullptr)},
                       {"decorations", s.decorations},
                       {"transparent", s.transparent},
                       {"skip_taskbar", s.skip_taskbar},
                       {"fullscreen", s.fullscreen},
                       {"resizable", s.resizable},
                       {"shadow", s.shadow},
                       {"title", s.title}});
  }
  return out;
}

void HeadlessApp::handle_request(const Json& r) {
  Json id = r.contains("id") ? r["id"] : Json(nullptr);
  if (r.contains("invoke")) return handle_invoke(r);
  if (r.contains("asset")) return handle_asset(r);
  if (r.contains("script")) return handle_script(r);
  if (r.value("windows", false)) {
    output_.write(Json{{"id", id}, {"ok", true}, {"value", windows_json()}});
    return;
  }
  if (r.contains("emit")) {
    if (!r["emit"].is_string()) return reply_error(id, "emit needs an event name");
    emit(EventTarget::all(), r["emit"].get<std::string>(), r.contains("payload") ? r["payload"] : Json(nullptr));
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    return;
  }
  if (r.contains("window_event")) {
    auto label = r.value("window", std::string("main"));
    auto w = std::dynamic_pointer_cast<HeadlessWindow>(get_window(label));
    if (!w) return reply_error(id, "no window labelled `" + label + "`");
    auto kind = r["window_event"].is_string() ? r["window_event"].get<std::string>() : "";
    if (kind == "close_requested") w->deliver(WindowEvent{WindowEventKind::CloseRequested});
    else if (kind == "destroyed") (void)w->destroy();
    else if (kind == "focus_lost") w->deliver(WindowEvent{WindowEventKind::Focused, false});
    else if (kind == "focus_gained") w->deliver(WindowEvent{WindowEventKind::Focused, true});
    else return reply_error(id, "unknown window event `" + kind + "`");
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    return;
  }
  if (r.contains("page_load")) {
    auto label = r.value("window", std::string("main"));
    auto w = std::dynamic_pointer_cast<HeadlessWindow>(get_window(label));
    if (!w) return reply_error(id, "no window labelled `" + label + "`");
    auto phase = r["page_load"] == "started" ? PageLoadPhase::Started : PageLoadPhase::Finished;
    page_load(label, r.value("url", w->snapshot().url), phase);
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    return;
  }
  if (r.contains("second_instance")) {
    std::vector<std::string> args;
    for (const auto& a : r["second_instance"])
      if (a.is_string()) args.push_back(a.get<std::string>());
    if (builder_.on_second_instance) builder_.on_second_instance(*this, args, r.value("cwd", std::string("/")));
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    return;
  }
  if (r.contains("tray_click")) {
    auto icon = tray_.first();
    if (!icon) return reply_error(id, "there is no tray icon");
    std::string what = r["tray_click"].is_string() ? r["tray_click"].get<std::string>() : "";
    if (what == "icon:left") icon->click(TrayClick::Left);
    else if (what == "icon:right") icon->click(TrayClick::Right);
    else if (what == "icon:double") icon->click(TrayClick::Double);
    else icon->click_item(what);
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    return;
  }
  if (r.contains("shortcut")) {
    if (!r["shortcut"].is_string()) return reply_error(id, "shortcut needs a key text");
    output_.write(Json{{"id", id}, {"ok", true}, {"value", shortcuts_.press_text(r["shortcut"].get<std::string>())}});
    return;
  }
  if (r.value("quit", false)) {
    output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
    exit(0);
    return;
  }
  reply_error(id, "unknown request");
}

void HeadlessApp::handle_invoke(const Json& r) {
  Json id = r.contains("id") ? r["id"] : Json(nullptr);
  if (!r["invoke"].is_string()) return reply_error(id, "invoke needs a command name");
  IncomingCall call;
  call.invoke_key = channel_->invoke_key();
  call.name = r["invoke"].get<std::string>();
  call.caller.window_label = r.value("window", std::string("main"));
  call.caller.webview_label = r.value("webview", call.caller.window_label);
  if (r.contains("url") && r["url"].is_string()) {
    call.caller.url = r["url"].get<std::string>();
  } else if (auto w = get_window(call.caller.window_label)) {
    call.caller.url = w->url().value_or(std::string(kAppOrigin) + "/index.html");
  } else {
    call.caller.url = std::string(kAppOrigin) + "/index.html";
  }
  if (r.contains("body_base64")) {
    auto bytes = r["body_base64"].is_string() ? base::base64_decode(r["body_base64"].get<std::string>())
                                              : std::unexpected(std::string("not a string"));
    if (!bytes) return reply_error(id, "body_base64 is not valid base64");
    call.body = Bytes(bytes->begin(), bytes->end());
  } else {
    call.body = r.contains("args") ? r["args"] : Json::object();
  }
  if (auto h = r.find("headers"); h != r.end() && h->is_object())
    for (const auto& [k, v] : h->items()) call.headers.add(k, v.is_string() ? v.get<std::string>() : v.dump());

  Output* out = &output_;
  channel_->handle(std::move(call), [out, id](Reply reply) {
    Json line{{"id", id}, {"ok", reply.ok}};
    if (auto* bytes = std::get_if<Bytes>(&reply.value)) {
      line["bytes_base64"] = base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else {
      line[reply.ok ? "value" : "error"] = std::get<Json>(reply.value);
    }
    out->write(line);
  });
}

void HeadlessApp::handle_asset(const Json& r) {
  Json id = r.contains("id") ? r["id"] : Json(nullptr);
  if (!r["asset"].is_string()) return reply_error(id, "asset needs a path");
  std::string url = std::string(kAppOrigin) + r["asset"].get<std::string>();
  auto served = context::resolve_asset_request(context_.assets, url, kAppOrigin);
  if (!served) return reply_error(id, served.error());
  output_.write(Json{{"id", id},
                     {"ok", true},
                     {"mime", served->mime_type},
                     {"body_base64", base::base64_encode(std::string_view(
                                         reinterpret_cast<const char*>(served->body.data()), served->body.size()))}});
}

void HeadlessApp::handle_script(const Json& r) {
  Json id = r.contains("id") ? r["id"] : Json(nullptr);
  const Json& s = r["script"];
  if (!s.is_object()) return reply_error(id, "script needs an object");
  {
    std::lock_guard lock(script_.mutex);
    auto picks = [](const Json& v, std::deque<std::optional<std::string>>& q) {
      auto one = [&](const Json& x) { q.push_back(x.is_string() ? std::optional(x.get<std::string>()) : std::nullopt); };
      if (v.is_array()) for (const auto& x : v) one(x);
      else one(v);
    };
    auto texts = [](const Json& v, std::deque<std::string>& q) {
      if (v.is_array()) {
        for (const auto& x : v)
          if (x.is_string()) q.push_back(x.get<std::string>());
      } else if (v.is_string()) {
        q.push_back(v.get<std::string>());
      }
    };
    if (s.contains("folder_pick")) picks(s["folder_pick"], script_.folder_picks);
    if (s.contains("save_pick")) picks(s["save_pick"], script_.save_picks);
    if (s.contains("confirm") && s["confirm"].is_boolean()) script_.confirms.push_back(s["confirm"].get<bool>());
    if (s.contains("shortcut_register_fail")) texts(s["shortcut_register_fail"], script_.shortcut_register_failures);
    if (s.contains("notification_fail")) texts(s["notification_fail"], script_.notification_failures);
    if (s.contains("tray_fail")) texts(s["tray_fail"], script_.tray_failures);
    if (s.contains("autostart_fail")) texts(s["autostart_fail"], script_.autostart_failures);
    if (s.contains("opener_fail")) texts(s["opener_fail"], script_.opener_failures);
    if (auto wf = s.find("window_fail"); wf != s.end() && wf->is_object())
      for (const auto& [op, errors] : wf->items()) texts(errors, script_.window_failures[op]);
    if (s.contains("monitor")) script_.no_primary_monitor = s["monitor"].is_null();
  }
  if (s.contains("monitor") && !s["monitor"].is_null()) {
    auto m = monitor_from_json(s["monitor"]);
    if (!m) return reply_error(id, "monitor needs an object");
    set_monitor(*m);
  }
  output_.write(Json{{"id", id}, {"ok", true}, {"value", nullptr}});
}

}  // namespace zorvi::platform::headless
