#pragma once
// The tray icon "main": its default menu, menu clicks, closing the main window to the tray, and
// the front end's own menus.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/services.h"
#include "platform/record_reader.h"

namespace zorvi::shell {

using platform::OrderedJson;
using platform::ReadResult;

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Zorvi";
inline constexpr std::string_view kTrayActionEvent = "tray://action";
inline constexpr std::string_view kTrayNotFound = "tray not found";
inline constexpr std::string_view kStillRunningTitle = "Zorvi is still running";
inline constexpr std::string_view kStillRunningBody = "Find it in the menu bar. Quit from the tray icon.";

struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Separator;
  std::string id;
  std::string label;
  bool enabled = true;

  static TrayMenuEntry item(std::string id, std::string label, bool enabled = true) {
    return {Kind::Item, std::move(id), std::move(label), enabled};
  }
  static TrayMenuEntry separator() { return {}; }

  // {"kind": "item", "id", "label", "enabled"} or {"kind": "separator"}, or the array form
  // ["item", id, label, enabled] / ["separator"]; fails with the JSON reader's message.
  static ReadResult<TrayMenuEntry> read_json(const OrderedJson& value);
  bool operator==(const TrayMenuEntry&) const = default;
};

// "Open Zorvi", "Settings", a separator, "Quit".
std::vector<TrayMenuEntry> default_tray_menu();

platform::Menu build_tray_menu(const std::vector<TrayMenuEntry>& entries);

// Runs a detached task; by default on the async runtime.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Creates the tray with the default menu and, when the main window exists, makes its close button
// hide it instead (the first time in a run with a notification). On failure nothing is attached.
platform::Status setup_tray(platform::App& app, TaskSpawner spawn = {});

// "open" and "settings" bring the main window forward, "quit" exits with 0; "settings" and every
// identifier but these three are reported to the pages as kTrayActionEvent {"id": ...}.
void handle_tray_menu_event(platform::App& app, const std::string& id);

// The main window's close handler; `notified` makes the notification a once-per-run thing.
void hide_main_on_close(platform::App& app, platform::Window& window, const platform::WindowEvent& event,
                        std::atomic<bool>& notified, const TaskSpawner& spawn);

void notify_still_running(platform::App& app);

}  // namespace zorvi::shell
