#pragma once
// Services that record what they were asked (as output lines a test can read) and answer what a
// script told them to.
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/deep_link_links.h"
#include "platform/headless/output.h"
#include "platform/services.h"

namespace zorvi::platform::headless {

class HeadlessApp;

// Scripted answers, filled by {"script": {...}} requests.
struct Script {
  std::mutex mutex;
  std::deque<std::optional<std::string>> folder_picks;  // pick_folder answers, null = cancelled
  std::deque<std::optional<std::string>> save_picks;    // pick_save_path answers
  std::deque<bool> confirms;
  std::deque<std::string> shortcut_register_failures;   // next register_shortcut calls fail with these
  std::deque<std::string> notification_failures;
  std::deque<std::string> tray_failures;
  std::deque<std::string> autostart_failures;
  std::deque<std::string> opener_failures;
  // Window operations by name ("create", "show", "navigate", ...): the next calls fail with these.
  std::map<std::string, std::deque<std::string>, std::less<>> window_failures;
  bool no_primary_monitor = false;  // windows report no primary monitor
};

// Takes the next failure scripted for window operation `op`, if any.
inline Status take_scripted_failure(Script& script, std::string_view op) {
  std::lock_guard lock(script.mutex);
  auto it = script.window_failures.find(op);
  if (it == script.window_failures.end() || it->second.empty()) return {};
  std::string error = std::move(it->second.front());
  it->second.pop_front();
  return std::unexpected(std::move(error));
}

class HeadlessNotifications : public NotificationService {
 public:
  HeadlessNotifications(Output& out, Script& script) : out_(out), script_(script) {}
  Status show(const Notification& n) override;

 private:
  Output& out_;
  Script& script_;
};

class HeadlessDeepLink : public DeepLinkService {
 public:
  HeadlessDeepLink(App& app, Output& out, std::vector<std::string> schemes,
                   const std::vector<std::string>& launch_args);
  Status register_scheme(const std::string& scheme) override;
  std::expected<std::optional<std::vector<std::string>>, std::string> get_current() const override;
  void handle_cli_arguments(const std::vector<std::string>& args) override;

 private:
  Output& out_;
  DeepLinkLinks links_;
};

class HeadlessOpener : public OpenerService {
 public:
  HeadlessOpener(Output& out, Script& script) : out_(out), script_(script) {}
  Status open_url(const std::string& url, const std::optional<std::string>& with) override;
  Status open_path(const std::string& path, const std::optional<std::string>& with) override;
  Status reveal_item_in_dir(const std::vector<std::string>& paths) override;

 private:
  Output& out_;
  Script& script_;
};

class HeadlessDialogs : public DialogService {
 public:
  HeadlessDialogs(HeadlessApp& app, Output& out, Script& script) : app_(app), out_(out), script_(script) {}
  Status message(const std::string& title, const std::string& text, MessageKind kind) override;
  void confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_save_path(const std::string& title, const std::string& suggested_name,
                      std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  HeadlessApp& app_;
  Output& out_;
  Script& script_;
};

class HeadlessAutostart : public AutostartService {
 public:
  HeadlessAutostart(Output& out, Script& script) : out_(out), script_(script) {}
  Status enable() override;
  Status disable() override;
  std::expected<bool, std::string> is_enabled() const override;

 private:
  Output& out_;
  Script& script_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

class HeadlessClipboard : public ClipboardService {
 public:
  explicit HeadlessClipboard(Output& out) : out_(out) {}
  Status write_text(const std::string& text) override;
  std::expected<std::string, std::string> read_text() override;

 private:
  Output& out_;
  std::mutex mutex_;
  std::string text_;
};

class HeadlessShortcuts : public GlobalShortcutService {
 public:
  HeadlessShortcuts(Output& out, Script& script) : out_(out), script_(script) {}
  Status register_shortcut(const ShortcutKey& key) override;
  Status unregister_shortcut(const ShortcutKey& key) override;
  bool is_registered(const ShortcutKey& key) const override;
  void set_handler(ShortcutHandler handler) override;
  // A key press from the control protocol ("ctrl+shift+space", "alt+arrowup"): the registered
  // shortcut with those modifiers whose key name matches without regard to case ("k" also
  // matches "KeyK", "1" matches "Digit1") gets a press and a release. False when none is registered.
  bool press_text(std::string_view text);

 private:
  Output& out_;
  Script& script_;
  mutable std::mutex mutex_;
  std::vector<ShortcutKey> registered_;
  ShortcutHandler handler_;
};

class HeadlessTrayIcon : public TrayIcon {
 public:
  HeadlessTrayIcon(Output& out, TrayOptions options);
  std::string id() const override { return options_.id; }
  Status set_menu(const Menu& menu) override;
  Menu menu() const override;
  Status set_tooltip(const std::string& tooltip) override;
  void click_item(const std::string& item_id);
  void click(TrayClick click);

 private:
  void report() const;
  Output& out_;
  mutable std::mutex mutex_;
  TrayOptions options_;
};

class HeadlessTray : public TrayService {
 public:
  HeadlessTray(Output& out, Script& script) : out_(out), script_(script) {}
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) override;
  std::shared_ptr<TrayIcon> get(const std::string& id) const override;
  std::shared_ptr<HeadlessTrayIcon> first() const;

 private:
  Output& out_;
  Script& script_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HeadlessTrayIcon>> icons_;
};

OrderedJson menu_json(const Menu& menu);

}  // namespace zorvi::platform::headless
