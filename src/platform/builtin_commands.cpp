#include "platform/builtin_commands.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/base64.h"
#include "base/file_util.h"
#include "base/strcat.h"
#include "context/app_context.h"
#include "platform/frontend_address.h"

namespace zorvi::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeVersion = "1.0.0";
constexpr std::string_view kNotAllowedPath = "forbidden path: {}";
constexpr std::string_view kNotAllowedUrl = "Not allowed to open url {}";
constexpr std::string_view kNotAllowedOpenPath = "Not allowed to open path {}";

const Json& body_json(const CommandBody& body) {
  static const Json empty = Json::object();
  if (auto* j = std::get_if<Json>(&body); j && j->is_object()) return *j;
  return empty;
}

std::optional<std::string> str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"size", {{"width", m.size.width}, {"height", m.size.height}}},
              {"position", {{"x", m.position.x}, {"y", m.position.y}}},
              {"workArea",
               {{"position", {{"x", m.work_area_position.x}, {"y", m.work_area_position.y}}},
                {"size", {{"width", m.work_area_size.width}, {"height", m.work_area_size.height}}}}},
              {"scaleFactor", m.scale_factor}};
}

template <class T>
void answer(ReplyHandle& reply, const std::expected<T, std::string>& r) {
  if (!r) return reply.reject(r.error());
  if constexpr (std::is_same_v<T, void>) reply.resolve(nullptr);
  else reply.resolve(Json(*r));
}

context::ServiceScopes command_scopes(const App& app, const BuiltinRequest& r) {
  return context::scopes_for_call(app.context().capabilities, r.service, r.grants);
}

}  // namespace

BuiltinCommands::BuiltinCommands(App& app, EventBus& bus) : app_(app), bus_(bus) {}

context::ScopeVariables BuiltinCommands::scope_variables() const {
  context::ScopeVariables vars;
  if (auto* paths = app_.services().paths) {
    if (auto h = paths->home_dir()) vars.home = h->string();
    if (auto c = paths->app_cache_dir()) vars.app_cache = c->string();
  }
  return vars;
}

void BuiltinCommands::channel_fetch(const CommandBody&, ReplyHandle& reply) {
  // No command streams over a channel, so there is never anything to collect.
  reply.reject("channel not found");
}

bool BuiltinCommands::handle(BuiltinRequest& r, ReplyHandle& reply) {
  const std::string& s = r.service;
  if (s == "event") return event(r, reply);
  if (s == "app") return app_info(r, reply);
  if (s == "window") return window(r, reply);
  if (s == "webview") return webview(r, reply);
  if (s == "path") return path(r, reply);
  if (s == "process") return process(r, reply);
  if (s == "clipboard-manager") return clipboard(r, reply);
  if (s == "deep-link") return deep_link(r, reply);
  if (s == "dialog") return dialog(r, reply);
  if (s == "notifications") return notification(r, reply);
  if (s == "opener") return opener(r, reply);
  if (s == "fs") return fs(r, reply);
  return false;
}

bool BuiltinCommands::event(BuiltinRequest& r, ReplyHandle& reply) {
  const Json& args = body_json(r.body);
  auto name = str_arg(args, "event").value_or("");
  if (r.command == "listen" || r.command == "emit" || r.command == "emit_to" || r.command == "unlisten") {
    if (name.empty() || !is_valid_event_name(name)) {
      reply.reject(base::fmt(kBadEventName, name));
      return true;
    }
  }
  Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
  if (r.command == "listen") {
    reply.resolve(bus_.listen_page(r.caller.webview_label, name));
  } else if (r.command == "unlisten") {
    auto id = args.value("eventId", std::uint64_t{0});
    bus_.unlisten_page(r.caller.webview_label, id);
    reply.resolve(nullptr);
  } else if (r.command == "emit") {
    app_.emit(EventTarget::all(), name, payload);
    reply.resolve(nullptr);
  } else if (r.command == "emit_to") {
    auto target = str_arg(args, "target");
    if (!target) {
      reply.reject("missing target label");
      return true;
    }
    app_.emit(EventTarget::to(*target), name, payload);
    reply.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::app_info(BuiltinRequest& r, ReplyHandle& reply) {
  const auto& cfg = app_.context().config;
  if (r.command == "version") reply.resolve(cfg.version.value_or(""));
  else if (r.command == "name") reply.resolve(cfg.product_name.value_or(""));
  else if (r.command == "identifier") reply.resolve(cfg.identifier);
  else if (r.command == "runtime_version") reply.resolve(std::string(kRuntimeVersion));
  else if (r.command == "supports_multiple_windows") reply.resolve(true);
  else if (r.command == "bundle_type") reply.resolve(nullptr);
  else return false;
  return true;
}

bool BuiltinCommands::window(BuiltinRequest& r, ReplyHandle& reply) {
  const Json& args = body_json(r.body);
  if (r.command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& w : app_.windows()) labels.push_back(w->label());
    reply.resolve(labels);
    return true;
  }
  std::string label = str_arg(args, "label").value_or(r.caller.window_label);
  auto w = app_.get_window(label);
  if (!w) {
    reply.reject("window not found");
    return true;
  }
  const std::string& c = r.command;
  if (c == "show") answer(reply, w->show());
  else if (c == "hide") answer(reply, w->hide());
  else if (c == "close") answer(reply, w->close());
  else if (c == "set_focus") answer(reply, w->set_focus());
  else if (c == "unminimize") answer(reply, w->unminimize());
  else if (c == "set_always_on_top") answer(reply, w->set_always_on_top(args.value("value", false)));
  else if (c == "set_size" || c == "set_min_size") {
    auto v = args.value("value", Json::object());
    if (c == "set_min_size" && v.is_null()) {
      answer(reply, w->set_min_size(std::nullopt));
      return true;
    }
    LogicalSize size{v.value("width", 0.0), v.value("height", 0.0)};
    answer(reply, c == "set_size" ? w->set_size(size) : w->set_min_size(size));
  } else if (c == "set_position") {
    auto v = args.value("value", Json::object());
    answer(reply, w->set_position(LogicalPosition{v.value("x", 0.0), v.value("y", 0.0)}));
  } else if (c == "is_visible") answer(reply, w->is_visible());
  else if (c == "is_focused") answer(reply, w->is_focused());
  else if (c == "is_minimized") answer(reply, w->is_minimized());
  else if (c == "is_always_on_top") answer(reply, w->is_always_on_top());
  else if (c == "scale_factor") answer(reply, w->scale_factor());
  else if (c == "title") reply.resolve(w->title());
  else if (c == "inner_size" || c == "outer_size") {
    auto s = c == "inner_size" ? w->inner_size() : w->outer_size();
    if (!s) reply.reject(s.error());
    else reply.resolve(Json{{"width", s->width}, {"height", s->height}});
  } else if (c == "outer_position" || c == "inner_position") {
    auto p = w->outer_position();
    if (!p) reply.reject(p.error());
    else reply.resolve(Json{{"x", p->x}, {"y", p->y}});
  } else if (c == "current_monitor" || c == "primary_monitor") {
    auto m = c == "current_monitor" ? w->current_monitor() : w->primary_monitor();
    if (!m) reply.reject(m.error());
    else reply.resolve(*m ? monitor_json(**m) : Json(nullptr));
  } else if (c == "available_monitors") {
    auto ms = w->available_monitors();
    if (!ms) {
      reply.reject(ms.error());
      return true;
    }
    Json out = Json::array();
    for (const auto& m : *ms) out.push_back(monitor_json(m));
    reply.resolve(out);
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::webview(BuiltinRequest& r, ReplyHandle& reply) {
  if (r.command == "get_all_webviews") {
    Json out = Json::array();
    for (const auto& w : app_.windows())
      for (const auto& v : w->webview_labels()) out.push_back(Json{{"label", v}, {"windowLabel", w->label()}});
    reply.resolve(out);
    return true;
  }
  return false;
}

bool BuiltinCommands::path(BuiltinRequest& r, ReplyHandle& reply) {
  const Json& args = body_json(r.body);
  const std::string& c = r.command;
  auto p = fs::path(str_arg(args, "path").value_or(""));
  if (c == "join") {
    fs::path out;
    for (const auto& piece : args.value("paths", Json::array()))
      if (piece.is_string()) out /= piece.get<std::string>();
    reply.resolve(out.lexically_normal().string());
  } else if (c == "normalize") {
    reply.resolve(p.lexically_normal().string());
  } else if (c == "resolve") {
    fs::path out = fs::current_path();
    for (const auto& piece : args.value("paths", Json::array()))
      if (piece.is_string()) out /= piece.get<std::string>();
    reply.resolve(out.lexically_normal().string());
  } else if (c == "dirname") {
    reply.resolve(p.parent_path().string());
  } else if (c == "basename") {
    std::string name = p.filename().string();
    if (auto ext = str_arg(args, "ext"); ext && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    reply.resolve(name);
  } else if (c == "extname") {
    auto ext = p.extension().string();
    reply.resolve(ext.empty() ? ext : ext.substr(1));
  } else if (c == "is_absolute") {
    reply.resolve(p.is_absolute());
  } else if (c == "resolve_directory") {
    auto* paths = app_.services().paths;
    std::string dir = str_arg(args, "directory").value_or("");
    std::expected<fs::path, std::string> base = std::unexpected("unknown directory " + dir);
    if (paths) {
      if (dir == "AppData" || dir == "AppConfig") base = paths->app_data_dir();
      else if (dir == "AppLocalData") base = paths->app_local_data_dir();
      else if (dir == "AppCache") base = paths->app_cache_dir();
      else if (dir == "AppLog") base = paths->app_log_dir();
      else if (dir == "Home") base = paths->home_dir();
      else if (dir == "Resource") base = paths->resource_dir();
      else if (dir == "Temp") base = fs::temp_directory_path();
    }
    if (!base) reply.reject(base.error());
    else reply.resolve((p.empty() ? *base : *base / p).lexically_normal().string());
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::process(BuiltinRequest& r, ReplyHandle& reply) {
  if (r.command == "exit") {
    int code = body_json(r.body).value("code", 0);
    reply.resolve(nullptr);
    app_.exit(code);
  } else if (r.command == "restart") {
    reply.resolve(nullptr);
    app_.restart();
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::clipboard(BuiltinRequest& r, ReplyHandle& reply) {
  auto* cb = app_.services().clipboard;
  if (r.command != "write_text") return false;
  if (!cb) {
    reply.reject("the clipboard is not available");
    return true;
  }
  const Json& args = body_json(r.body);
  // The text may come flat or wrapped as {data: {plainText: {text}}}.
  std::string text = str_arg(args, "text").value_or("");
  if (auto it = args.find("data"); it != args.end() && it->is_object())
    text = it->value("/plainText/text"_json_pointer, text);
  answer(reply, cb->write_text(text));
  return true;
}

bool BuiltinCommands::deep_link(BuiltinRequest& r, ReplyHandle& reply) {
  if (r.command != "get_current") return false;
  auto* dl = app_.services().deep_link;
  if (!dl) {
    reply.resolve(nullptr);
    return true;
  }
  auto cur = dl->get_current();
  if (!cur) reply.reject(cur.error());
  else if (!*cur) reply.resolve(nullptr);
  else reply.resolve(Json(**cur));
  return true;
}

bool BuiltinCommands::dialog(BuiltinRequest& r, ReplyHandle& reply) {
  auto* d = app_.services().dialogs;
  const Json& args = body_json(r.body);
  if (!d) {
    reply.reject("dialogs are not available");
    return true;
  }
  std::string title = str_arg(args, "title").value_or("");
  auto shared = std::make_shared<ReplyHandle>(std::move(reply));
  if (r.command == "message") {
    std::string text = str_arg(args, "message").value_or("");
    // With two buttons the message asks, and answers with the user's choice.
    if (auto buttons = str_arg(args, "buttons"); buttons == "OkCancel" || buttons == "YesNo") {
      d->confirm(title, text, [shared](bool yes) { shared->resolve(yes); });
      return true;
    }
    std::string kind = str_arg(args, "kind").value_or("info");
    auto k = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
    answer(*shared, d->message(title, text, k));
    return true;
  }
  if (r.command == "open") {
    bool recursive = args.value("recursive", false);
    d->pick_folder(title, [this, shared, recursive](std::optional<fs::path> picked) {
      if (!picked) return shared->resolve(nullptr);
      picked_.allow_directory(picked->string(), recursive);
      shared->resolve(picked->string());
    });
  } else if (r.command == "save") {
    std::string suggested = fs::path(str_arg(args, "defaultPath").value_or("")).filename().string();
    d->pick_save_path(title, suggested, [this, shared](std::optional<fs::path> picked) {
      if (!picked) return shared->resolve(nullptr);
      picked_.allow_file(picked->string());
      shared->resolve(picked->string());
    });
  } else {
    reply = std::move(*shared);
    return false;
  }
  return true;
}

bool BuiltinCommands::notification(BuiltinRequest& r, ReplyHandle& reply) {
  const std::string& c = r.command;
  if (c == "is_permission_granted") reply.resolve(true);
  else if (c == "request_permission" || c == "permission_state") reply.resolve("granted");
  else if (c == "notify" || c == "show") {
    auto* n = app_.services().notifications;
    const Json& args = body_json(r.body);
    Json opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    if (!n) {
      reply.reject("notifications are not available");
      return true;
    }
    answer(reply, n->show(Notification{opts.value("title", std::string()), opts.value("body", std::string())}));
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::opener(BuiltinRequest& r, ReplyHandle& reply) {
  auto* op = app_.services().opener;
  const Json& args = body_json(r.body);
  auto with = str_arg(args, "with");
  if (!op) {
    reply.reject("the opener is not available");
    return true;
  }
  auto scopes = command_scopes(app_, r);
  if (r.command == "open_url") {
    std::string url = str_arg(args, "url").value_or("");
    if (!context::url_allowed(scopes, url, with)) {
      reply.reject(base::fmt(kNotAllowedUrl, url));
      return true;
    }
    answer(reply, op->open_url(url));
  } else if (r.command == "open_path") {
    std::string p = str_arg(args, "path").value_or("");
    if (!context::opener_path_allowed(scopes, p, scope_variables(), with)) {
      reply.reject(base::fmt(kNotAllowedOpenPath, p));
      return true;
    }
    answer(reply, op->open_path(p));
  } else if (r.command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    for (const auto& v : args.value("paths", Json::array()))
      if (v.is_string()) paths.push_back(v.get<std::string>());
    if (auto single = str_arg(args, "path")) paths.push_back(*single);
    answer(reply, op->reveal_item_in_dir(paths));
  } else {
    return false;
  }
  return true;
}

bool BuiltinCommands::fs(BuiltinRequest& r, ReplyHandle& reply) {
  const Json& args = body_json(r.body);
  const std::string& c = r.command;
  static const std::vector<std::string_view> known = {"read_text_file", "read_file", "write_text_file", "write_file",
                                                      "read_dir", "mkdir", "remove", "rename", "stat"};
  if (std::find(known.begin(), known.end(), c) == known.end()) return false;

  auto scopes = command_scopes(app_, r);
  auto vars = scope_variables();
  // Links are followed to where they lead, so a link inside a scope cannot reach outside it.
  auto allowed = [&](const std::string& p) {
    if (!context::path_allowed(scopes, p, vars, &picked_)) return false;
    std::error_code canon_ec;
    auto real = fs::weakly_canonical(p, canon_ec);
    if (canon_ec) return false;
    context::ScopeVariables real_vars{fs::weakly_canonical(vars.home, canon_ec).string(),
                                      fs::weakly_canonical(vars.app_cache, canon_ec).string()};
    return context::path_allowed(scopes, real.string(), real_vars, &picked_) ||
           context::path_allowed(scopes, real.string(), vars, &picked_);
  };
  std::string p = str_arg(args, c == "rename" ? "oldPath" : "path").value_or("");
  if (!allowed(p)) {
    reply.reject(base::fmt(kNotAllowedPath, p));
    return true;
  }
  std::error_code ec;
  if (c == "read_text_file" || c == "read_file") {
    auto bytes = base::read_file(p);
    if (!bytes) return reply.reject(bytes.error()), true;
    if (c == "read_text_file") reply.resolve(std::string(bytes->begin(), bytes->end()));
    else reply.resolve_bytes(Bytes(bytes->begin(), bytes->end()));
  } else if (c == "write_text_file" || c == "write_file") {
    std::string data;
    if (auto* raw = std::get_if<Bytes>(&r.body)) data.assign(raw->begin(), raw->end());
    else data = str_arg(args, "data").value_or("");
    auto ok = base::atomic_replace(p, data);
    answer(reply, ok);
  } else if (c == "read_dir") {
    Json out = Json::array();
    for (const auto& e : fs::directory_iterator(p, ec)) {
      out.push_back(Json{{"name", e.path().filename().string()},
                         {"isDirectory", e.is_directory()},
                         {"isFile", e.is_regular_file()},
                         {"isSymlink", e.is_symlink()}});
    }
    if (ec) reply.reject(ec.message());
    else reply.resolve(out);
  } else if (c == "mkdir") {
    if (args.value("recursive", false)) fs::create_directories(p, ec);
    else fs::create_directory(p, ec);
    if (ec) reply.reject(ec.message());
    else reply.resolve(nullptr);
  } else if (c == "remove") {
    if (args.value("recursive", false)) fs::remove_all(p, ec);
    else fs::remove(p, ec);
    if (ec) reply.reject(ec.message());
    else reply.resolve(nullptr);
  } else if (c == "rename") {
    std::string to = str_arg(args, "newPath").value_or("");
    if (!allowed(to)) return reply.reject(base::fmt(kNotAllowedPath, to)), true;
    fs::rename(p, to, ec);
    if (ec) reply.reject(ec.message());
    else reply.resolve(nullptr);
  } else if (c == "stat") {
    auto st = fs::status(p, ec);
    if (ec) return reply.reject(ec.message()), true;
    std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
    reply.resolve(Json{{"isFile", fs::is_regular_file(st)},
                       {"isDirectory", fs::is_directory(st)},
                       {"isSymlink", fs::is_symlink(fs::symlink_status(p, ec))},
                       {"size", size}});
  }
  return true;
}

}  // namespace zorvi::platform
