#pragma once
// The shell services the application uses. Each backend implements all of them; the headless
// backend records what it was asked and can be scripted to fail.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/window.h"

namespace zorvi::platform {

class PathService {
 public:
  virtual ~PathService() = default;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> home_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> executable_path() const = 0;
};

struct Notification {
  std::string title;
  std::string body;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Status show(const Notification& notification) = 0;
};

class DeepLinkService {
 public:
  virtual ~DeepLinkService() = default;
  virtual Status register_scheme(const std::string& scheme) = 0;
  // The links this launch was started with, if any.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> get_current() const = 0;
  // A second launch's command line: program path plus exactly one URL of a registered scheme
  // becomes the current link and is announced as "deep-link://new-url".
  virtual void handle_cli_arguments(const std::vector<std::string>& args) = 0;
};

class OpenerService {
 public:
  virtual ~OpenerService() = default;
  // `with` names an application to open with; empty means the system's default handler.
  virtual Status open_url(const std::string& url, const std::optional<std::string>& with = std::nullopt) = 0;
  virtual Status open_path(const std::string& path, const std::optional<std::string>& with = std::nullopt) = 0;
  virtual Status reveal_item_in_dir(const std::vector<std::string>& paths) = 0;
};

enum class MessageKind { Info, Warning, Error };

class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual Status message(const std::string& title, const std::string& text, MessageKind kind) = 0;
  // Asynchronous: `done` gets the user's answer on the main thread.
  virtual void confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) = 0;
  virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void pick_save_path(const std::string& title, const std::string& suggested_name,
                              std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual Status write_text(const std::string& text) = 0;
  virtual std::expected<std::string, std::string> read_text() = 0;
};

// A shortcut as the global-shortcut service registers it, e.g. "Ctrl+Shift+Space".
struct ShortcutKey {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // a key name of the shortcut grammar's key table, e.g. "Space", "KeyK", "F5"
  bool operator==(const ShortcutKey&) const = default;
};

// "Ctrl+Alt+Shift+Super+<key>", the modifiers held, as the services name a shortcut in their texts.
std::string shortcut_text(const ShortcutKey& key);
inline constexpr std::string_view kShortcutAlreadyRegistered = "HotKey already registered: {}";
inline constexpr std::string_view kShortcutNotRegistered = "HotKey not registered: {}";

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const ShortcutKey&, ShortcutState)>;

class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  // Fails with a text containing "already registered" when another program holds the key.
  virtual Status register_shortcut(const ShortcutKey& key) = 0;
  virtual Status unregister_shortcut(const ShortcutKey& key) = 0;
  virtual bool is_registered(const ShortcutKey& key) const = 0;
  virtual void set_handler(ShortcutHandler handler) = 0;
};

struct MenuItem {
  enum class Kind { Normal, Separator, Check };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct TrayIconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

enum class TrayClick { Left, Right, Double };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  TrayIconImage icon;
  Menu menu;
  bool show_menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_item;  // main thread
  std::function<void(TrayClick)> on_click;                       // main thread
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual Status set_menu(const Menu& menu) = 0;
  virtual Menu menu() const = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) = 0;
  virtual std::shared_ptr<TrayIcon> get(const std::string& id) const = 0;
};

// The application's own windows as the shell manages them; the shell provides it at set-up.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // Brings the main window to the user. Any thread; never fails.
  virtual void focus_main_window() = 0;
};

}  // namespace zorvi::platform
