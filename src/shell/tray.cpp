/*
 * Turns lists of TrayMenuEntry into tray menus, answers clicks on them, and makes closing the main
 * window hide it. Entries come from default_tray_menu at setup or from the argument of the
 * set_tray_menu command, and both go through build_tray_menu. The command looks the icon up by
 * kTrayId, so setup_tray must have created it first. Closing the window shares one flag across all
 * close requests, which limits the notification to the first of them.
 */
#include "shell/tray.h"

#include <array>
#include <memory>

#include "base/async.h"
#include "context/app_context.h"
#include "platform/arguments.h"
#include "shell/module.h"
#include "platform/events.h"
#include "shell/focus.h"

namespace zorvi::shell {

using platform::RecordReader;
using platform::ValueReader;
namespace json_reader = platform::json_reader;

namespace {

constexpr std::string_view kEntryName = "internally tagged enum TrayMenuEntry";
// The three elements are id, label and enabled; the kind in front of them is not counted.
constexpr std::string_view kItemArrayLength = "struct variant TrayMenuEntry::Item with 3 elements";
// Listed in the error for an unknown kind. Keep it in step with the comparisons in read_kind.
constexpr std::array<std::string_view, 2> kKinds = {"item", "separator"};

// Built on the first call and reused after that. It has no field for the kind, which read_object
// sets itself, and it takes objects only because read_array handles the array form.
const RecordReader<TrayMenuEntry>& item_reader() {
  static const auto reader = RecordReader<TrayMenuEntry>("TrayMenuEntry::Item")
                                 .field("id", &TrayMenuEntry::id)
                                 .field("label", &TrayMenuEntry::label)
                                 .field("enabled", &TrayMenuEntry::enabled)
                                 .object_only();
  return reader;
}

// The comparison is exact, so "Item" is an unknown variant. A tag that is not a string is reported
// as a wrong type instead.
ReadResult<TrayMenuEntry::Kind> read_kind(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(json_reader::invalid_type(tag, "variant identifier"));
  const auto& text = tag.get_ref<const std::string&>();
  if (text == "item") return TrayMenuEntry::Kind::Item;
  if (text == "separator") return TrayMenuEntry::Kind::Separator;
  return std::unexpected(json_reader::unknown_variant(text, kKinds));
}

ReadResult<TrayMenuEntry> read_object(const Json& value) {
  auto tag = value.find("kind");
  if (tag == value.end()) return std::unexpected(json_reader::missing_field("kind"));
  auto kind = read_kind(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Returns before the other fields are looked at, so a separator with a stray or mistyped "id" is
  // still accepted.
  if (*kind == TrayMenuEntry::Kind::Separator) return TrayMenuEntry::separator();
  auto item = item_reader().read(value);
  // The kind defaults to Separator, so without this line every item read from an object would show
  // up as a separator.
  if (item) item->kind = TrayMenuEntry::Kind::Item;
  return item;
}

// The kind first, then for an item its id, label and enabled state by position, each read in
// turn, so a wrong type is reported before a missing element further on.
ReadResult<TrayMenuEntry> read_array(const Json& value) {
  // An empty array has no tag, so it gets the same error as an object without "kind".
  if (value.empty()) return std::unexpected(json_reader::missing_field("kind"));
  auto kind = read_kind(value[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == TrayMenuEntry::Kind::Separator) return TrayMenuEntry::separator();
  // The count leaves out the kind. For ["item", "a"] it is 1: the id is read, then the check for a
  // label fails and reports a length of 1.
  std::size_t fields = value.size() - 1;
  auto missing = [&] { return std::unexpected(json_reader::invalid_length(fields, kItemArrayLength)); };
  if (fields < 1) return missing();
  auto id = ValueReader<std::string>::read(value[1]);
  if (!id) return std::unexpected(std::move(id.error()));
  if (fields < 2) return missing();
  auto label = ValueReader<std::string>::read(value[2]);
  if (!label) return std::unexpected(std::move(label.error()));
  if (fields < 3) return missing();
  auto enabled = ValueReader<bool>::read(value[3]);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // Checked last, so a surplus element is reported only when the first three have the right types.
  // ["item", "a", "b", true, 0] gives a count of 4.
  if (fields > 3) return std::unexpected(json_reader::invalid_length(fields, "3 elements in sequence"));
  return TrayMenuEntry::item(std::move(*id), std::move(*label), *enabled);
}

// An empty spawner, the default in setup_tray, selects the global runtime.
void spawn_detached(const TaskSpawner& spawn, std::function<void()> task) {
  if (spawn) {
    spawn(std::move(task));
  } else {
    (void)base::Runtime::global().spawn(std::move(task));
  }
}

}  // namespace

ReadResult<TrayMenuEntry> TrayMenuEntry::read_json(const Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(json_reader::invalid_type(value, kEntryName));
}

// The identifiers are the ones handle_tray_menu_event compares against; change them together.
std::vector<TrayMenuEntry> default_tray_menu() {
  return {TrayMenuEntry::item("open", "Open Zorvi"), TrayMenuEntry::item("settings", "Settings"),
          TrayMenuEntry::separator(), TrayMenuEntry::item("quit", "Quit")};
}

// Keeps the order of the entries and does not check identifiers, so empty or repeated ones are
// passed on as they are.
platform::Menu build_tray_menu(const std::vector<TrayMenuEntry>& entries) {
  platform::Menu menu;
  menu.items.reserve(entries.size());
  for (const auto& entry : entries) {
    platform::MenuItem item;
    // Only the kind is set for a separator; an id or label in the entry is ignored.
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      item.kind = platform::MenuItem::Kind::Separator;
    } else {
      item.kind = platform::MenuItem::Kind::Normal;
      item.id = entry.id;
      item.text = entry.label;
      item.enabled = entry.enabled;
    }
    menu.items.push_back(std::move(item));
  }
  return menu;
}

platform::Status setup_tray(platform::App& app, TaskSpawner spawn) {
  auto* tray = app.services().tray;
  if (!tray) return std::unexpected("the tray is not available");
  platform::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = std::string(kTrayTooltip);
  options.menu = build_tray_menu(default_tray_menu());
  options.show_menu_on_left_click = true;
  // Tray callbacks come from the tray the application owns, so the reference cannot dangle.
  options.on_menu_item = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  const auto& icon = app.context().default_window_icon;
  // Without pixels the icon options keep their defaults and the tray is still created.
  if (!icon.rgba.empty()) {
    options.icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
    options.icon.width = icon.width;
    options.icon.height = icon.height;
  }
  auto created = tray->create(std::move(options));
  // Returning here leaves the close button as it was. Without a tray, a hidden window would have
  // no "Open Zorvi" entry to bring it back.
  if (!created) return std::unexpected(std::move(created.error()));

  if (auto main = app.get_window("main")) {
    // An atomic cannot be copied. Holding it through a shared pointer lets the handler be copied
    // while all copies use the same flag.
    auto notified = std::make_shared<std::atomic<bool>>(false);
    main->on_window_event([&app, notified, spawn = std::move(spawn)](platform::Window& window,
                                                                     const platform::WindowEvent& event) {
      hide_main_on_close(app, window, event, *notified, spawn);
    });
  }
  return {};
}

void handle_tray_menu_event(platform::App& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
    return;
  }
  // Two separate conditions, because "settings" needs both: the window comes forward first, then
  // the pages get {"id": "settings"}. An identifier such as "about" only sends the event.
  if (id == "open" || id == "settings") focus_main_window(app);
  if (id != "open") (void)emit_event(app, kTrayActionEvent, platform::Json{{"id", id}});
}

void hide_main_on_close(platform::App& app, platform::Window& window, const platform::WindowEvent& event,
                        std::atomic<bool>& notified, const TaskSpawner& spawn) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  // The close must be cancelled as well as the window hidden, or the close would still go ahead.
  event.prevent_close();
  (void)window.hide();
  bool expected = false;
  // The first close swaps false for true and carries on. Later ones find true and return, with the
  // window already hidden. The exchange is one atomic step, so two calls at once cannot both pass.
  if (!notified.compare_exchange_strong(expected, true)) return;
  // The task may run after the application is gone. A weak pointer does not keep it alive, and
  // when lock fails the task does nothing.
  std::weak_ptr<platform::App> weak = app.weak_from_this();
  spawn_detached(spawn, [weak] {
    if (auto strong = weak.lock()) notify_still_running(*strong);
  });
}

void notify_still_running(platform::App& app) {
  auto* notifications = app.services().notifications;
  // The flag is already set by the time this runs, so a missing service means no notification for
  // the rest of the run.
  if (!notifications) return;
  (void)notifications->show({std::string(kStillRunningTitle), std::string(kStillRunningBody)});
}

}  // namespace zorvi::shell

namespace zorvi::commands {

// The entries are read and the menu is built before the tray is looked up, so nothing changes on
// the tray when an argument is wrong.
ZORVI_SYNC_COMMAND(set_tray_menu) {
  ZORVI_TRY_READ(request, entries,
                 platform::read_argument<std::vector<shell::TrayMenuEntry>>(request, "entries"));
  platform::Menu menu = shell::build_tray_menu(entries);
  auto* tray = app.services().tray;
  // A missing tray service and a missing icon both end up as null and get the same rejection.
  auto icon = tray ? tray->get(std::string(shell::kTrayId)) : nullptr;
  if (!icon) {
    request.reply.reject(shell::kTrayNotFound);
    return;
  }
  auto set = icon->set_menu(menu);
  // Returns right after the rejection so that the request is not resolved as well.
  if (!set) {
    request.reply.reject(set.error());
    return;
  }
  request.reply.resolve(nullptr);
}

}  // namespace zorvi::commands
