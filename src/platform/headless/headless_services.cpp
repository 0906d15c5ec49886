/*
 * Carries out desktop service calls in memory, with no real dialogs, tray or clipboard. Calls that
 * can be scripted to fail first take an entry from a queue in the shared Script, and a failed call
 * returns that text before it changes state or writes a line. Calls that succeed usually write one
 * JSON line to the Output, after releasing the mutex that guards their own state. Dialog answers
 * are settled at the time of the call and handed to the callback through the app's main thread.
 * Shortcuts and tray icons also take simulated input, which runs the stored handlers outside the
 * locks.
 */
#include "platform/headless/headless_services.h"

#include <algorithm>

#include "base/strcat.h"
#include "base/url.h"
#include "platform/headless/headless_app.h"

namespace zorvi::platform::headless {

namespace {
// Takes the next scripted failure, if one is queued.
std::optional<std::string> next_failure(Script& script, std::deque<std::string>& queue) {
  // The mutex covers both the empty check and the pop, so two services calling at once cannot take
  // the same entry. Entries leave in the order they were queued, and each one fails a single call.
  std::lock_guard lock(script.mutex);
  if (queue.empty()) return std::nullopt;
  auto f = std::move(queue.front());
  queue.pop_front();
  return f;
}
}  // namespace

Status HeadlessNotifications::show(const Notification& n) {
  if (auto f = next_failure(script_, script_.notification_failures)) return std::unexpected(*f);
  out_.write(OrderedJson{{"service", "notification"}, {"title", n.title}, {"body", n.body}});
  return {};
}

HeadlessDeepLink::HeadlessDeepLink(App& app, Output& out, std::vector<std::string> schemes,
                                   const std::vector<std::string>& launch_args)
    : out_(out), links_(app, std::move(schemes), launch_args) {}

Status HeadlessDeepLink::register_scheme(const std::string& scheme) {
  // No failure queue is consulted here, so registering a scheme cannot be scripted to fail.
  out_.write(OrderedJson{{"service", "deep_link"}, {"register", scheme}});
  links_.add_scheme(scheme);
  return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string> HeadlessDeepLink::get_current() const {
  return links_.current();
}

void HeadlessDeepLink::handle_cli_arguments(const std::vector<std::string>& args) { links_.handle_cli_arguments(args); }

Status HeadlessOpener::open_url(const std::string& url, const std::optional<std::string>& with) {
  if (auto f = next_failure(script_, script_.opener_failures)) return std::unexpected(*f);
  OrderedJson line{{"service", "opener"}, {"url", url}};
  // The "with" key appears only when the caller named a program, so a reader can tell "not given"
  // from an empty name.
  if (with) line["with"] = *with;
  out_.write(line);
  return {};
}

Status HeadlessOpener::open_path(const std::string& path, const std::optional<std::string>& with) {
  if (auto f = next_failure(script_, script_.opener_failures)) return std::unexpected(*f);
  OrderedJson line{{"service", "opener"}, {"path", path}};
  if (with) line["with"] = *with;
  out_.write(line);
  return {};
}

Status HeadlessOpener::reveal_item_in_dir(const std::vector<std::string>& paths) {
  out_.write(OrderedJson{{"service", "opener"}, {"reveal", paths}});
  return {};
}

Status HeadlessDialogs::message(const std::string& title, const std::string& text, MessageKind kind) {
  // Kinds other than Warning and Error are reported as "info".
  const char* k = kind == MessageKind::Warning ? "warning" : kind == MessageKind::Error ? "error" : "info";
  out_.write(OrderedJson{{"service", "dialog"}, {"message", text}, {"title", title}, {"kind", k}});
  return {};
}

void HeadlessDialogs::confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  // An empty queue answers false, so a test that scripts nothing gets a refusal rather than a
  // wait.
  bool answer = false;
  {
    std::lock_guard lock(script_.mutex);
    if (!script_.confirms.empty()) {
      answer = script_.confirms.front();
      script_.confirms.pop_front();
    }
  }
  out_.write(OrderedJson{{"service", "dialog"}, {"confirm", text}, {"title", title}, {"answer", answer}});
  // The answer is captured by value because the callback may run after this function has returned.
  // The output line is already written by then, so it comes before anything the callback writes.
  app_.run_on_main_thread([done = std::move(done), answer] { done(answer); });
}

namespace {
// Both an empty queue and a scripted null come back as nullopt, which callers treat as a cancelled
// dialog. The difference is that the null uses up its entry, so null followed by "/a" cancels the
// first dialog and picks /a in the second.
std::optional<std::filesystem::path> next_pick(Script& script, std::deque<std::optional<std::string>>& q) {
  std::lock_guard lock(script.mutex);
  if (q.empty()) return std::nullopt;
  auto v = q.front();
  q.pop_front();
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}
}  // namespace

void HeadlessDialogs::pick_folder(const std::string& title,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
  auto pick = next_pick(script_, script_.folder_picks);
  // A cancelled dialog is written with "picked" as JSON null, so the key is present either way.
  out_.write(OrderedJson{{"service", "dialog"}, {"pick_folder", title}, {"picked", pick ? OrderedJson(pick->string()) : OrderedJson()}});
  app_.run_on_main_thread([done = std::move(done), pick] { done(pick); });
}

void HeadlessDialogs::pick_save_path(const std::string& title, const std::string& suggested_name,
                                     std::function<void(std::optional<std::filesystem::path>)> done) {
  // Saves have their own queue, so folder answers cannot be used up here. The suggested name is
  // only reported and does not affect the pick.
  auto pick = next_pick(script_, script_.save_picks);
  out_.write(OrderedJson{{"service", "dialog"},
                         {"pick_save_path", title},
                         {"suggested", suggested_name},
                         {"picked", pick ? OrderedJson(pick->string()) : OrderedJson()}});
  app_.run_on_main_thread([done = std::move(done), pick] { done(pick); });
}

Status HeadlessAutostart::enable() {
  // enable and disable share one failure queue, so a queued failure hits whichever is called next.
  // The flag then keeps its old value.
  if (auto f = next_failure(script_, script_.autostart_failures)) return std::unexpected(*f);
  {
    std::lock_guard lock(mutex_);
    enabled_ = true;
  }
  out_.write(OrderedJson{{"service", "autostart"}, {"enabled", true}});
  return {};
}

Status HeadlessAutostart::disable() {
  if (auto f = next_failure(script_, script_.autostart_failures)) return std::unexpected(*f);
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }
  out_.write(OrderedJson{{"service", "autostart"}, {"enabled", false}});
  return {};
}

std::expected<bool, std::string> HeadlessAutostart::is_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// Replaces the text that read_text returns. Reading writes no output line.
Status HeadlessClipboard::write_text(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  out_.write(OrderedJson{{"service", "clipboard"}, {"text", text}});
  return {};
}

std::expected<std::string, std::string> HeadlessClipboard::read_text() {
  std::lock_guard lock(mutex_);
  return text_;
}

Status HeadlessShortcuts::register_shortcut(const ShortcutKey& key) {
  // The scripted failure is taken before the duplicate check, so even a key that is already
  // registered uses one up.
  if (auto f = next_failure(script_, script_.shortcut_register_failures)) return std::unexpected(*f);
  {
    std::lock_guard lock(mutex_);
    // Search and insert happen under one lock, so a key can be in the list only once even when two
    // threads register it together.
    if (std::find(registered_.begin(), registered_.end(), key) != registered_.end())
      return std::unexpected(base::fmt(kShortcutAlreadyRegistered, shortcut_text(key)));
    registered_.push_back(key);
  }
  out_.write(OrderedJson{{"service", "global_shortcut"}, {"register", shortcut_text(key)}});
  return {};
}

Status HeadlessShortcuts::unregister_shortcut(const ShortcutKey& key) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(registered_.begin(), registered_.end(), key);
    // Removing a key that is not in the list is an error and writes no line.
    if (it == registered_.end()) return std::unexpected(base::fmt(kShortcutNotRegistered, shortcut_text(key)));
    registered_.erase(it);
  }
  out_.write(OrderedJson{{"service", "global_shortcut"}, {"unregister", shortcut_text(key)}});
  return {};
}

bool HeadlessShortcuts::is_registered(const ShortcutKey& key) const {
  std::lock_guard lock(mutex_);
  return std::find(registered_.begin(), registered_.end(), key) != registered_.end();
}

void HeadlessShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

namespace {
std::string lower(std::string_view text) {
  std::string out;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}
}  // namespace

bool HeadlessShortcuts::press_text(std::string_view text) {
  ShortcutKey wanted;
  std::string key;
  std::string t = lower(text);
  std::size_t start = 0;
  // Splits at each plus sign. At the last part find returns npos, min turns that into t.size(),
  // and start becomes size + 1, which ends the loop. "ctrl+shift+k" sets two modifiers and leaves
  // key as "k". Empty parts are skipped, and if several parts are not modifiers the last one is
  // the key.
  while (start <= t.size()) {
    auto end = std::min(t.find('+', start), t.size());
    std::string part = t.substr(start, end - start);
    if (part == "ctrl" || part == "control") wanted.ctrl = true;
    else if (part == "shift") wanted.shift = true;
    else if (part == "alt") wanted.alt = true;
    else if (part == "super" || part == "meta") wanted.super = true;
    else if (!part.empty()) key = part;
    start = end + 1;
  }
  if (key.empty()) return false;
  ShortcutKey hit;
  ShortcutHandler h;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(registered_.begin(), registered_.end(), [&](const ShortcutKey& k) {
      // The registered name is lowered to match the lowered input: "KeyK" becomes "keyk", which
      // equals "key" + "k". Modifiers must match exactly, so "ctrl+k" does not hit a shortcut
      // registered with ctrl and shift.
      std::string name = lower(k.key);
      bool same_key = name == key || name == "key" + key || name == "digit" + key;
      return same_key && k.ctrl == wanted.ctrl && k.shift == wanted.shift && k.alt == wanted.alt &&
             k.super == wanted.super;
    });
    if (it == registered_.end()) return false;
    // The key and handler are copied so the handler runs unlocked. It may then register or
    // unregister shortcuts, which would deadlock on mutex_ if the lock were still held.
    hit = *it;
    h = handler_;
  }
  if (h) {
    h(hit, ShortcutState::Pressed);
    h(hit, ShortcutState::Released);
  }
  // True means a registered shortcut matched, even if no handler is set.
  return true;
}

// Lists the items in menu order. A separator carries only its marker, "checked" appears only on
// check items, and "accelerator" only where one is set.
OrderedJson menu_json(const Menu& menu) {
  OrderedJson items = OrderedJson::array();
  for (const auto& item : menu.items) {
    if (item.kind == MenuItem::Kind::Separator) {
      items.push_back(OrderedJson{{"separator", true}});
      continue;
    }
    OrderedJson j{{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
    if (item.kind == MenuItem::Kind::Check) j["checked"] = item.checked;
    if (item.accelerator) j["accelerator"] = *item.accelerator;
    items.push_back(j);
  }
  return items;
}

HeadlessTrayIcon::HeadlessTrayIcon(Output& out, TrayOptions options) : out_(out), options_(std::move(options)) {
  report();
}

// Takes no lock itself: the constructor calls it before the icon is shared, and set_menu calls it
// with mutex_ held. Locking here would deadlock set_menu, as the mutex is not recursive.
void HeadlessTrayIcon::report() const {
  out_.write(OrderedJson{{"service", "tray_menu"}, {"id", options_.id}, {"tooltip", options_.tooltip},
                         {"items", menu_json(options_.menu)}});
}

Status HeadlessTrayIcon::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(mutex_);
    options_.menu = menu;
  }
  std::lock_guard lock(mutex_);
  report();
  return {};
}

Menu HeadlessTrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return options_.menu;
}

Status HeadlessTrayIcon::set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  // Writes no line; the new tooltip shows up in the next report, which set_menu triggers.
  options_.tooltip = tooltip;
  return {};
}

void HeadlessTrayIcon::click_item(const std::string& item_id) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied out and called unlocked, so it can change this icon's menu or tooltip.
    // The item id is passed on without checking that the menu has such an item.
    h = options_.on_menu_item;
  }
  if (h) h(item_id);
}

void HeadlessTrayIcon::click(TrayClick click) {
  std::function<void(TrayClick)> h;
  {
    std::lock_guard lock(mutex_);
    h = options_.on_click;
  }
  if (h) h(click);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessTray::create(TrayOptions options) {
  if (auto f = next_failure(script_, script_.tray_failures)) return std::unexpected(*f);
  // The constructor already writes the icon's first "tray_menu" line. The list then shares
  // ownership, so the icon stays reachable through get and first after the caller drops its
  // pointer.
  auto icon = std::make_shared<HeadlessTrayIcon>(out_, std::move(options));
  std::lock_guard lock(mutex_);
  icons_.push_back(icon);
  return icon;
}

std::shared_ptr<TrayIcon> HeadlessTray::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  // Ids are not checked for duplicates on creation; with two equal ids the older icon is returned.
  for (const auto& i : icons_)
    if (i->id() == id) return i;
  return nullptr;
}

std::shared_ptr<HeadlessTrayIcon> HeadlessTray::first() const {
  std::lock_guard lock(mutex_);
  return icons_.empty() ? nullptr : icons_.front();
}

}  // namespace zorvi::platform::headless
