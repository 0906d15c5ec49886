/*
 * Drives the headless application through JSON requests, one per line of standard input. A
 * detached thread cuts the input into lines and posts them in small groups to the main thread,
 * which parses each line and has the application handle it. A request's integer id comes back in
 * its answer, and the key it contains selects the action. Most actions answer before they return,
 * while an invoked command answers through a callback once the command channel has its reply.
 * Script requests fill queues that are shared under the script's own mutex.
 */
#include "platform/headless/control_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "base/base64.h"
#include "base/burst.h"
#include "base/json.h"
#include "base/signal_stack.h"
#include "base/strcat.h"
#include "context/asset_request.h"
#include "platform/frontend_address.h"
#include "platform/headless/headless_app.h"
#include "platform/quoted_text.h"
#include "platform/record_reader.h"

namespace zorvi::platform::headless {

namespace {

// The window label assumed when a request names none.
constexpr std::string_view kDefaultWindow = "main";
constexpr std::string_view kNoWindow = "no window labelled `{}`";
constexpr std::string_view kUnknownWindowEvent = "unknown window event `{}`";
constexpr std::string_view kUnknownPageLoad = "unknown page-load phase `{}`, expected `started` or `finished`";
constexpr std::string_view kNoTray = "there is no tray icon";
constexpr std::string_view kBadBase64 = "body_base64 is not valid base64";
constexpr std::string_view kUnknownScriptKey = "unknown script key";
constexpr std::string_view kPositiveScale = "a positive number";
constexpr std::string_view kRequestFailed = "the request failed: ";
constexpr std::size_t kAnswerRoom = 256;

// Compares names one by one, without building a string from `key`; callers must check for end()
// before they use the result.
OrderedJson::const_iterator find_key(const OrderedJson& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == key) return it;
  return object.end();
}

OrderedJson::iterator find_key(OrderedJson& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == key) return it;
  return object.end();
}

bool has(const OrderedJson& object, std::string_view key) { return find_key(object, key) != object.end(); }

// An integer's text as the JSON writer prints it, without a writer (request ids are integers).
std::string integer_text(const OrderedJson& value) {
  // Both extremes of the 64-bit types, -9223372036854775808 and 18446744073709551615, take 20
  // characters, so the conversion can't run out of room and its error code needs no check.
  char digits[24];
  auto written = value.is_number_unsigned()
                     ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                     : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
  return std::string(digits, written.ptr);
}

// A field of the request (or of an object inside it) read with the command readers' rules;
// an absent or null optional field is nothing.
template <class T>
std::expected<std::optional<T>, std::string> optional_field(const OrderedJson& object, std::string_view key) {
  auto it = find_key(object, key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto read = ValueReader<T>::read(*it);
  if (!read) return std::unexpected(base::fmt(kBadField, key, read.error()));
  return std::optional<T>(std::move(*read));
}

// Only an absent key counts as missing. Unlike in optional_field, a null goes to the reader of T,
// which decides whether it is acceptable.
template <class T>
std::expected<T, std::string> required_field(const OrderedJson& object, std::string_view key) {
  auto it = find_key(object, key);
  if (it == object.end()) return std::unexpected(base::fmt(kMissingField, key));
  auto read = ValueReader<T>::read(*it);
  if (!read) return std::unexpected(base::fmt(kBadField, key, read.error()));
  return std::move(*read);
}

// Declares `var` from an expected value, or answers with its error and leaves the function. It
// needs an `id` in scope and a function returning void, and it expands to several statements, so
// it can't be the body of an unbraced `if`. Being variadic, it accepts commas between template
// arguments.
#define FIELD(var, ...)                                  \
  auto var##_field_ = (__VA_ARGS__);                     \
  if (!var##_field_) return reply_error(id, var##_field_.error()); \
  auto var = std::move(*var##_field_)

// Header values are text.
std::expected<Headers, std::string> read_headers(const OrderedJson& request) {
  Headers headers;
  auto it = find_key(request, "headers");
  // Absent or null headers mean none, while any other value that isn't an object is an error.
  if (it == request.end() || it->is_null()) return headers;
  if (!it->is_object()) return std::unexpected(base::fmt(kBadField, "headers", json_reader::invalid_type(*it, "a map")));
  for (auto h = it->begin(); h != it->end(); ++h) {
    if (!h->is_string())
      return std::unexpected(
          base::fmt(kBadField, base::cat("headers.", quoted_excerpt(h.key())), json_reader::invalid_type(*h, "a string")));
    headers.add(h.key(), h->get<std::string>());
  }
  return headers;
}

// ---- script

struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static ReadResult<WorkArea> read_json(const OrderedJson& value) {
    // Built on the first call and reused by later ones; the language makes the initialisation of a
    // local static thread-safe.
    static const auto reader = RecordReader<WorkArea>("WorkArea")
                                   .field("x", &WorkArea::x, Absent::TakeDefault)
                                   .field("y", &WorkArea::y, Absent::TakeDefault)
                                   .field("width", &WorkArea::width, Absent::TakeDefault)
                                   .field("height", &WorkArea::height, Absent::TakeDefault)
                                   .object_only();
    return reader.read(value);
  }
};

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static ReadResult<ScreenSize> read_json(const OrderedJson& value) {
    static const auto reader = RecordReader<ScreenSize>("Size")
                                   .field("width", &ScreenSize::width, Absent::TakeDefault)
                                   .field("height", &ScreenSize::height, Absent::TakeDefault)
                                   .object_only();
    return reader.read(value);
  }
};

// What a script says about the primary monitor. The optional fields keep the base monitor's value
// when left out, but `scale` has a default of its own and replaces the base's in every case.
struct MonitorScript {
  std::optional<std::string> name;
  std::optional<WorkArea> work_area;
  std::optional<ScreenSize> size;
  double scale = 1.0;
  static ReadResult<MonitorScript> read_json(const OrderedJson& value) {
    static const auto reader = RecordReader<MonitorScript>("Monitor")
                                   .field("name", &MonitorScript::name)
                                   .field("work_area", &MonitorScript::work_area)
                                   .field("size", &MonitorScript::size)
                                   .field("scale", &MonitorScript::scale, Absent::TakeDefault)
                                   .object_only();
    // The scale is checked once the whole record has been read. The default of 1.0 passes, so the
    // error path looks up value["scale"] only when the key is there; a default that failed the
    // check would break that.
    auto read = reader.read(value);
    // Positions are divided by the scale.
    if (read && !(std::isfinite(read->scale) && read->scale > 0))
      return std::unexpected(json_reader::invalid_value(value["scale"], kPositiveScale));
    return read;
  }
};

// Takes the base by value and overwrites the copy, so the caller's monitor stays as it was.
Monitor monitor_from(const MonitorScript& script, Monitor base) {
  if (script.name) base.name = *script.name;
  if (script.work_area) {
    base.work_area_position = {script.work_area->x, script.work_area->y};
    base.work_area_size = {script.work_area->width, script.work_area->height};
  }
  // Size and work area are independent: a script giving only a size of 800 by 600 leaves the
  // base's work area in place, even if that is larger.
  if (script.size) base.size = {script.size->width, script.size->height};
  base.scale_factor = script.scale;
  return base;
}

// One answer or a list of them.
template <class T>
std::expected<std::vector<T>, std::string> one_or_many(const OrderedJson& value, std::string_view key) {
  // For texts, "a" gives one answer, ["a","b"] gives two in that order, and [] gives none. An
  // array is taken as the list itself, so T must be a type that isn't written as an array.
  if (value.is_array()) {
    auto many = ValueReader<std::vector<T>>::read(value);
    if (!many) return std::unexpected(base::fmt(kBadField, key, many.error()));
    return std::move(*many);
  }
  auto one = ValueReader<T>::read(value);
  if (!one) return std::unexpected(base::fmt(kBadField, key, one.error()));
  return std::vector<T>{std::move(*one)};
}

// Everything a script request says, checked as a whole before any of it applies.
struct ScriptRequest {
  // Lists stay empty for keys the script leaves out, and an empty list adds nothing to its queue.
  std::vector<std::optional<std::string>> folder_picks, save_picks;
  std::optional<bool> confirm;
  std::vector<std::string> shortcut_register, notification, tray, autostart, opener;
  std::optional<MonitorScript> monitor;
  bool no_monitor = false;  // "monitor": null
  // An operation's name with its failure texts. The name isn't checked while reading, so an
  // unknown operation is accepted here.
  std::vector<std::pair<std::string, std::vector<std::string>>> window_failures;
  std::optional<OrderedJson> snapshot;  // checked by the view it is for
};

// Reads into a local result and returns at the first error, so a script with one bad key changes
// nothing. Error texts carry the path of the value, such as "script.confirm".
std::expected<ScriptRequest, std::string> read_script(const OrderedJson& s) {
  if (!s.is_object()) return std::unexpected(base::fmt(kBadField, "script", json_reader::invalid_type(s, "a map")));
  ScriptRequest out;
  using Failures = std::vector<std::string> ScriptRequest::*;
  // Pointers to members let these keys share the one branch at the end of the loop. A new failure
  // list needs a field, a row here and an append in script().
  static const std::pair<std::string_view, Failures> failures[] = {
      {"shortcut_register_fail", &ScriptRequest::shortcut_register},
      {"notification_fail", &ScriptRequest::notification},
      {"tray_fail", &ScriptRequest::tray},
      {"autostart_fail", &ScriptRequest::autostart},
      {"opener_fail", &ScriptRequest::opener},
  };
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string& key = it.key();
    std::string path = "script." + key;
    if (key == "folder_pick" || key == "save_pick") {
      auto picks = one_or_many<std::optional<std::string>>(*it, path);
      if (!picks) return std::unexpected(picks.error());
      (key == "folder_pick" ? out.folder_picks : out.save_picks) = std::move(*picks);
      continue;
    }
    if (key == "confirm") {
      auto yes = ValueReader<bool>::read(*it);
      if (!yes) return std::unexpected(base::fmt(kBadField, path, yes.error()));
      out.confirm = *yes;
      continue;
    }
    // Must come before the general "monitor" case below, which would pass the null to the
    // MonitorScript reader instead of recording that there is no monitor.
    if (key == "monitor" && it->is_null()) {
      out.no_monitor = true;
      continue;
    }
    if (key == "window_fail") {
      if (!it->is_object()) return std::unexpected(base::fmt(kBadField, path, json_reader::invalid_type(*it, "a map")));
      for (auto op = it->begin(); op != it->end(); ++op) {
        // Each operation takes one text or a list of them, and its name extends the error path, as
        // in "script.window_fail.show".
        auto texts = one_or_many<std::string>(*op, base::cat(path, ".", op.key()));
        if (!texts) return std::unexpected(texts.error());
        out.window_failures.emplace_back(op.key(), std::move(*texts));
      }
      continue;
    }
    if (key == "snapshot") {
      out.snapshot = *it;
      continue;
    }
    if (key == "monitor") {
      auto m = ValueReader<MonitorScript>::read(*it);
      if (!m) return std::unexpected(base::fmt(kBadField, path, m.error()));
      out.monitor = std::move(*m);
      continue;
    }
    bool known = false;
    for (const auto& [name, member] : failures) {
      if (key != name) continue;
      auto texts = one_or_many<std::string>(*it, path);
      if (!texts) return std::unexpected(texts.error());
      out.*member = std::move(*texts);
      known = true;
    }
    // An unknown key refuses the whole script, so a misspelt one is reported rather than ignored.
    if (!known) return std::unexpected(base::fmt(kBadField, base::cat("script.", quoted_excerpt(key)), kUnknownScriptKey));
  }
  return out;
}

}  // namespace

std::expected<OrderedJson, std::string> parse_request_line(std::string_view line, std::size_t number,
                                                    std::vector<std::string>* repeated_keys) {
  auto parsed = base::parse_strict(line, false, repeated_keys);
  if (!parsed) return std::unexpected(base::fmt(kNotJson, number, parsed.error()));
  if (!parsed->is_object()) return std::unexpected(base::fmt(kNotAnObject, number));
  return std::move(*parsed);
}

// Requests with nothing to return pass null, so the "value" key is still present in their answer.
void ControlProtocol::reply_ok(const OrderedJson& id, OrderedJson value) {
  app_.output().write(OrderedJson{{"id", id}, {"ok", true}, {"value", std::move(value)}});
}

void ControlProtocol::reply_error(const OrderedJson& id, std::string_view message) {
  app_.output().write(OrderedJson{{"id", id}, {"ok", false}, {"error", message}});
}

// Checks the id before anything else and then runs the request. The repeated keys are kept in a
// member for invoke to read and are replaced by the next request, so two requests must not be
// handled at the same time.
void ControlProtocol::handle(OrderedJson request, std::vector<std::string> repeated_keys) {
  repeated_keys_ = std::move(repeated_keys);
  // Stays null until a usable id is found, so the errors before that point still carry an "id"
  // key.
  OrderedJson id = nullptr;
  if (!request.is_object()) return reply_error(id, base::fmt(kNotAnObject, 0));
  auto id_field = find_key(request, "id");
  if (id_field == request.end()) return reply_error(id, base::fmt(kMissingField, "id"));
  // Integers only: invoke prints the id with integer_text, which has no form for other types.
  if (!id_field->is_number_integer()) {
    return reply_error(id, base::fmt(kBadField, "id", json_reader::invalid_type(*id_field, "an integer")));
  }
  id = *id_field;
  // A standard exception from an action becomes an error answer under the request's id instead of
  // leaving through the caller.
  try {
    dispatch(request, id);
  } catch (const std::exception& error) {
    reply_error(id, base::cat(kRequestFailed, error.what()));
  }
}

// The first key found in this order decides, so a request holding both "invoke" and "quit" only
// invokes. Invoke alone changes the request, because it moves the arguments out of it.
void ControlProtocol::dispatch(OrderedJson& r, const OrderedJson& id) {
  if (has(r, "invoke")) return invoke(r, id);
  if (has(r, "asset")) return asset(r, id);
  if (has(r, "script")) return script(r, id);
  if (has(r, "windows")) return windows(r, id);
  if (has(r, "emit")) return emit(r, id);
  if (has(r, "window_event")) return window_event(r, id);
  if (has(r, "page_load")) return page_load(r, id);
  if (has(r, "second_instance")) return second_instance(r, id);
  if (has(r, "tray_click")) return tray_click(r, id);
  if (has(r, "shortcut")) return shortcut(r, id);
  if (has(r, "quit")) return quit(r, id);
  reply_error(id, kUnknownRequest);
}

// Builds the call a page would have made and gives it to the command channel. All fields are read
// before the call is put together, so a bad one is answered without the channel seeing anything.
void ControlProtocol::invoke(OrderedJson& r, const OrderedJson& id) {
  FIELD(name, required_field<std::string>(r, "invoke"));
  FIELD(window, optional_field<std::string>(r, "window"));
  FIELD(webview, optional_field<std::string>(r, "webview"));
  FIELD(url, optional_field<std::string>(r, "url"));
  FIELD(body_base64, optional_field<std::string>(r, "body_base64"));
  FIELD(headers, read_headers(r));

  // Every way below gives the call its body: it starts with none that would need memory.
  IncomingCall call{.name = std::move(name), .body = Bytes{}};
  call.caller.window_label = window.value_or(std::string(kDefaultWindow));
  // Falls back to the window's label, so that has to be settled first: with neither given, both
  // are "main".
  call.caller.webview_label = webview.value_or(call.caller.window_label);
  if (url) {
    call.caller.url = std::move(*url);
  } else if (auto w = app_.get_window(call.caller.window_label)) {
    auto page = w->url();
    call.caller.url = page ? std::move(*page) : std::string(kAppOrigin) + "/index.html";
  } else {
    call.caller.url = std::string(kAppOrigin) + "/index.html";
  }
  // A binary body takes precedence: when "body_base64" is present, "args" is not looked at.
  if (body_base64) {
    auto bytes = base::base64_decode_bytes(*body_base64);
    if (!bytes) return reply_error(id, kBadBase64);
    call.body = std::move(*bytes);
  } else if (auto args = find_key(r, "args"); args != r.end()) {
    // The request is ours: its arguments move into the call.
    call.body = std::move(*args);
    // The body is what "args" holds: its repeated keys are named from there.
    constexpr std::string_view kArgs = "/args/";
    // The cut starts one character before the end of the prefix to keep the slash: "/args/a/b"
    // becomes "/a/b", as kArgs has 6 characters and the text is taken from index 5. Repeated keys
    // outside "args" are not passed on.
    for (auto& pointer : repeated_keys_)
      if (pointer.starts_with(kArgs)) call.repeated_keys.push_back(pointer.substr(kArgs.size() - 1));
  } else {
    // A command called without arguments gets an empty object rather than null.
    call.body = OrderedJson::object();
  }
  call.headers = std::move(headers);

  // The reply may come after this function has returned and the request is gone, so the callback
  // copies the id and holds a pointer to the output, which must outlive every pending call.
  Output* out = &app_.output();
  app_.channel().handle(std::move(call), [out, id](Reply reply) {
    // The text the object {id, ok, value | error | bytes_base64} prints, written around the
    // value's own text instead of building the object first (base64 needs no escaping), into
    // one buffer with room for a usual answer.
    std::string line;
    line.reserve(kAnswerRoom);
    // For id 7 and a successful null result the finished line is {"id":7,"ok":true,"value":null}.
    line.append("{\"id\":").append(integer_text(id)).append(reply.ok ? ",\"ok\":true" : ",\"ok\":false");
    // Bytes go out under a key of their own, so the reader of the answer can tell them from a JSON
    // string.
    if (auto* bytes = std::get_if<Bytes>(&reply.value)) {
      line.append(",\"bytes_base64\":\"").append(base::base64_encode(std::span<const std::uint8_t>(*bytes))).append("\"}");
    } else {
      line.append(reply.ok ? ",\"value\":" : ",\"error\":");
      base::append_compact(line, std::get<OrderedJson>(reply.value));
      line.push_back('}');
    }
    out->write_line(line);
  });
}

void ControlProtocol::emit(const OrderedJson& r, const OrderedJson& id) {
  FIELD(name, required_field<std::string>(r, "emit"));
  // A payload that is absent or null is emitted as JSON null.
  FIELD(payload, optional_field<OrderedJson>(r, "payload"));
  app_.emit(EventTarget::all(), name, payload.value_or(OrderedJson(nullptr)));
  reply_ok(id, nullptr);
}

void ControlProtocol::asset(const OrderedJson& r, const OrderedJson& id) {
  FIELD(path, required_field<std::string>(r, "asset"));
  // The path is appended as it stands and the origin has no trailing slash, so it should begin
  // with one, as in "/index.html".
  std::string url = std::string(kAppOrigin) + path;
  auto served = context::resolve_asset_request(app_.context().assets, url, kAppOrigin);
  if (!served) return reply_error(id, served.error());
  // Written directly instead of through reply_ok, because the type and the body stand beside "ok"
  // rather than inside "value".
  app_.output().write(OrderedJson{{"id", id},
                                  {"ok", true},
                                  {"mime", served->mime_type},
                                  {"body_base64", base::base64_encode(std::string_view(
                                               reinterpret_cast<const char*>(served->body.data()), served->body.size()))}});
}

void ControlProtocol::windows(const OrderedJson& r, const OrderedJson& id) {
  // Read only to check its type: {"windows":false} lists the windows just as true does.
  FIELD(wanted, required_field<bool>(r, "windows"));
  (void)wanted;
  OrderedJson out = OrderedJson::array();
  for (const auto& w : app_.headless_windows()) {
    // Taken once per window, so all the state in an entry comes from the same snapshot.
    auto s = w->snapshot();
    // Each entry has the same keys; "min_size" is null for a window without one.
    out.push_back(OrderedJson{{"label", w->label()},
                              {"url", s.url},
                              {"visible", s.visible},
                              {"focused", s.focused},
                              {"minimized", s.minimized},
                              {"always_on_top", s.always_on_top},
                              {"size", {{"width", s.size.width}, {"height", s.size.height}}},
                              {"position", {{"x", s.position.x}, {"y", s.position.y}}},
                              {"min_size", s.min_size ? OrderedJson{{"width", s.min_size->width}, {"height", s.min_size->height}}
                                               : OrderedJson(nullptr)},
                       {"decorations", s.decorations},
                       {"transparent", s.transparent},
                       {"skip_taskbar", s.skip_taskbar},
                       {"fullscreen", s.fullscreen},
                       {"resizable", s.resizable},
                       {"shadow", s.shadow},
                       {"title", s.title}});
  }
  reply_ok(id, std::move(out));
}

void ControlProtocol::window_event(const OrderedJson& r, const OrderedJson& id) {
  FIELD(kind, required_field<std::string>(r, "window_event"));
  FIELD(label, optional_field<std::string>(r, "window"));
  std::string target = label.value_or(std::string(kDefaultWindow));
  // The cast gives null both for an unknown label and for a window of another class, and either is
  // answered as no such window.
  auto w = std::dynamic_pointer_cast<HeadlessWindow>(app_.get_window(target));
  if (!w) return reply_error(id, base::fmt(kNoWindow, quoted_excerpt(target)));
  // Only "destroyed" acts on the window itself; the others just deliver an event, so
  // "close_requested" alone doesn't destroy it here.
  if (kind == "close_requested") w->deliver(WindowEvent{WindowEventKind::CloseRequested});
  else if (kind == "destroyed") (void)w->destroy();
  else if (kind == "focus_lost") w->deliver(WindowEvent{WindowEventKind::Focused, false});
  else if (kind == "focus_gained") w->deliver(WindowEvent{WindowEventKind::Focused, true});
  else return reply_error(id, base::fmt(kUnknownWindowEvent, quoted_excerpt(kind)));
  reply_ok(id, nullptr);
}

void ControlProtocol::page_load(const OrderedJson& r, const OrderedJson& id) {
  FIELD(phase_text, required_field<std::string>(r, "page_load"));
  FIELD(label, optional_field<std::string>(r, "window"));
  FIELD(url, optional_field<std::string>(r, "url"));
  // Has no initial value because each branch below either sets it or returns.
  PageLoadPhase phase;
  if (phase_text == "started") phase = PageLoadPhase::Started;
  else if (phase_text == "finished") phase = PageLoadPhase::Finished;
  else return reply_error(id, base::fmt(kUnknownPageLoad, quoted_excerpt(phase_text)));
  std::string target = label.value_or(std::string(kDefaultWindow));
  auto w = std::dynamic_pointer_cast<HeadlessWindow>(app_.get_window(target));
  if (!w) return reply_error(id, base::fmt(kNoWindow, quoted_excerpt(target)));
  // Reports the window's current URL when the request gives none.
  app_.page_load(target, url.value_or(w->snapshot().url), phase);
  reply_ok(id, nullptr);
}

void ControlProtocol::second_instance(const OrderedJson& r, const OrderedJson& id) {
  FIELD(args, required_field<std::vector<std::string>>(r, "second_instance"));
  FIELD(cwd, optional_field<std::string>(r, "cwd"));
  // With no hook installed the request still succeeds. A missing "cwd" is passed as "/".
  if (const auto& hook = app_.second_instance_hook()) hook(app_, args, cwd.value_or("/"));
  reply_ok(id, nullptr);
}

void ControlProtocol::tray_click(const OrderedJson& r, const OrderedJson& id) {
  FIELD(what, required_field<std::string>(r, "tray_click"));
  // Clicks go to the first tray icon; the request has no way to name another.
  auto icon = app_.tray().first();
  if (!icon) return reply_error(id, kNoTray);
  // The three "icon:" forms are clicks on the icon itself. Any other text is taken as a menu item,
  // so a misspelt form such as "icon:lft" ends up there too.
  if (what == "icon:left") icon->click(TrayClick::Left);
  else if (what == "icon:right") icon->click(TrayClick::Right);
  else if (what == "icon:double") icon->click(TrayClick::Double);
  else icon->click_item(what);
  reply_ok(id, nullptr);
}

void ControlProtocol::shortcut(const OrderedJson& r, const OrderedJson& id) {
  FIELD(text, required_field<std::string>(r, "shortcut"));
  // The value of the answer is what press_text returns for this shortcut.
  reply_ok(id, app_.shortcuts().press_text(text));
}

void ControlProtocol::quit(const OrderedJson& r, const OrderedJson& id) {
  FIELD(yes, required_field<bool>(r, "quit"));
  // Answered before the exit begins, so the answer is handed to the output first. {"quit":false}
  // is answered and does nothing more.
  reply_ok(id, nullptr);
  if (yes) app_.exit(0);
}

// Applies a script in two stages: everything that can be refused comes first, then the queues are
// filled. The lookup needs no check for end(), since dispatch has already found the key.
void ControlProtocol::script(const OrderedJson& r, const OrderedJson& id) {
  FIELD(s, read_script(*find_key(r, "script")));
  // Must stay ahead of the queue changes: the snapshot can still be refused, and then none of the
  // script's other parts may have taken effect.
  if (s.snapshot)
    if (auto scripted = script_snapshot(app_, *s.snapshot); !scripted)
      return reply_error(id, base::fmt(kBadField, "script.snapshot", scripted.error()));
  {
    Script& script = app_.script();
    // Held across all the queues, so whoever takes this mutex sees either the whole script or none
    // of it.
    std::lock_guard lock(script.mutex);
    // New answers join the end of the queue, so successive scripts add to one another instead of
    // replacing what is still waiting.
    script.folder_picks.insert(script.folder_picks.end(), s.folder_picks.begin(), s.folder_picks.end());
    script.save_picks.insert(script.save_picks.end(), s.save_picks.begin(), s.save_picks.end());
    if (s.confirm) script.confirms.push_back(*s.confirm);
    auto append = [](std::deque<std::string>& q, const std::vector<std::string>& v) { q.insert(q.end(), v.begin(), v.end()); };
    append(script.shortcut_register_failures, s.shortcut_register);
    append(script.notification_failures, s.notification);
    append(script.tray_failures, s.tray);
    append(script.autostart_failures, s.autostart);
    append(script.opener_failures, s.opener);
    // Indexing creates the queue the first time an operation is named.
    for (const auto& [op, texts] : s.window_failures) append(script.window_failures[op], texts);
    // A null monitor lasts until a later script describes one, which clears the flag again.
    if (s.no_monitor) script.no_primary_monitor = true;
    if (s.monitor) script.no_primary_monitor = false;
  }
  // Runs after the lock is released, so set_monitor may take it without deadlock. It starts from
  // the default monitor, not the current one: after a script with scale 2, one giving only a size
  // brings the scale back to 1.0.
  if (s.monitor) app_.set_monitor(monitor_from(*s.monitor, default_headless_monitor()));
  reply_ok(id, nullptr);
}

namespace {

// Lines that arrive together are handed to the main thread together, with one wake-up, in
// groups small enough that the first of them does not wait long for the last to be handled.
constexpr std::size_t kLinesPerHandOver = 16;
constexpr std::size_t kHandOverBytes = 2048;  // room for as many short requests

// Reads standard input in large chunks (std::cin goes through stdio a character at a time) and
// hands out its lines as std::getline would: without their '\n', the last one even without one.
class InputLines {
 public:
  // False at the end of input or on a read error.
  bool fill() {
    // Drops the lines already handed out and moves an unfinished one to the front. This
    // invalidates the views from next(), so a line must be used or copied before the next fill.
    if (start_ > 0) {
      data_.erase(0, start_);
      start_ = 0;
    }
    if (ended_) return false;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      // A signal interrupted the read before any data came, which is no end of input.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        // True once more if an unterminated line is left. For "a\nb", the first fill yields "a";
        // the second meets the end but returns true so that next() can give "b"; the third erases
        // that and returns false.
        return !data_.empty();
      }
      data_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  // The next whole line of what has been read; at the end of input, the unterminated rest.
  std::optional<std::string_view> next() {
    std::size_t newline = data_.find('\n', start_);
    if (newline == std::string::npos) {
      // An unfinished line is held back until its newline or the end of input arrives.
      if (!ended_ || start_ == data_.size()) return std::nullopt;
      newline = data_.size();
    }
    std::string_view line(data_.data() + start_, newline - start_);
    // For the unterminated rest, newline + 1 would lie past the end; the clamp makes start_ equal
    // the size, which is how the next call knows that nothing is left.
    start_ = std::min(newline + 1, data_.size());
    return line;
  }

 private:
  std::string data_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

}  // namespace

// Returns at once; the detached thread shares ownership of the application, keeping it alive while
// it blocks on input.
void serve_standard_input(std::shared_ptr<HeadlessApp> app) {
  std::thread([app = std::move(app)] {
    base::ensure_signal_stack();
    HeadlessApp* a = app.get();
    InputLines input;
    // The lines of a hand-over travel as one text and are parsed where they are handled: what a
    // request allocates is then freed on the thread that made it, and the hand-over is one
    // allocation instead of several per line.
    struct HandOver {
      std::string text;  // the lines, each ended by '\n', blank ones included
      // The input line number of the first line in `text`; the others are counted from it.
      std::size_t first_number = 0;
    };
    HandOver pending;
    pending.text.reserve(kHandOverBytes);
    // `number` counts every input line, blank ones included, as error answers quote it; `requests`
    // counts the non-blank lines waiting to be handed over.
    std::size_t number = 0, requests = 0;
    // Handled on the main thread in input order, so that an error stands where its line did.
    auto hand_over = [&] {
      // Blank lines alone are not worth a wake-up. Clearing them makes the next line start a new
      // group with its own number.
      if (requests == 0) {
        pending.text.clear();
        return true;
      }
      // False means the task was not accepted, and the reader thread then stops.
      bool posted = a->run_on_main_thread([a, lines = std::move(pending)] {
        // What the lines write, and the wake-up of a worker for the commands they start, go out
        // once all of them have been handled.
        base::Burst burst;
        std::string_view rest = lines.text;
        std::size_t at = lines.first_number;
        // The step in the loop header also runs for skipped lines, which keeps the numbers right:
        // a group starting at 5 whose second line is blank reports its third as 7. The search
        // finds each line because all of them end in '\n'.
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1), ++at) {
          std::string_view line = rest.substr(0, end);
          if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
          std::vector<std::string> repeated;
          auto request = parse_request_line(line, at, &repeated);
          if (request) {
            a->handle_request(std::move(*request), std::move(repeated));
          } else {
            // A line that could not be parsed has no id to answer to, so its number identifies it
            // instead.
            a->output().write(OrderedJson{{"id", nullptr}, {"ok", false}, {"line", at}, {"error", request.error()}});
          }
        }
      });
      // The old text was moved into the task, so a fresh group gives a known empty state, with its
      // room reserved again.
      pending = HandOver{};
      pending.text.reserve(kHandOverBytes);
      requests = 0;
      return posted;
    };
    while (input.fill()) {
      while (auto line = input.next()) {
        ++number;
        // Even a blank line adds its '\n', so empty text reliably marks the start of a group.
        if (pending.text.empty()) pending.first_number = number;
        pending.text.append(*line).push_back('\n');
        if (line->find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (++requests == kLinesPerHandOver && !hand_over()) return;
      }
      // Hands over a partial group once the lines read so far are used up, so a lone request
      // doesn't wait for 15 more. Twenty requests read together go out as 16 and 4.
      if (!hand_over()) return;
    }
    // End of input quits through the normal exit path, after the lines before it.
    a->run_on_main_thread([a] { a->exit(0); });
  }).detach();
}

}  // namespace zorvi::platform::headless
