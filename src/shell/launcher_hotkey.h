#pragma once
// The launcher's global hotkey: the shortcut it answers to, its registration at start-up, and
// changing it from the front end.
#include <expected>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/services.h"

namespace zorvi::shell {

inline constexpr std::string_view kDefaultLauncherShortcut = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view kShortcutInUse = "\"{}\" is already in use by another app.";
inline constexpr std::string_view kCouldNotSetShortcut = "Couldn't set \"{}\": {}";
inline constexpr std::string_view kCouldNotRegisterLine = "[launcher] could not register global hotkey '{}': {}\n";
inline constexpr std::string_view kPersistedInvalidLine = "[launcher] persisted hotkey '{}' invalid ({}); using default\n";
inline constexpr std::string_view kRetrySucceededLine = "[launcher] register('{}') succeeded on retry (first error: {})\n";

// The shortcut the launcher answers to; "" means no hotkey. kDefaultLauncherShortcut until
// start-up sets it.
std::string current_launcher_shortcut();
// Whether the current shortcut's key is registered: a start-up registration can fail while the
// text still counts, and setting the same shortcut again must then register it.
bool launcher_shortcut_registered();
void set_current_launcher_shortcut(std::string text, bool registered = false);

// Reads launcher-settings.json and registers the stored shortcut (or the default). Never fails;
// problems go to standard error.
void init_launcher_hotkey(platform::App& app);

// True when the current shortcut parses to `key`.
bool is_launcher_hotkey(const platform::ShortcutKey& key);

// The global-shortcut handler: a press of the launcher's shortcut toggles the launcher.
void on_global_shortcut(platform::App& app, const platform::ShortcutKey& key, platform::ShortcutState state);

// The body of launcher_shortcut_set. Registration is retried once; if the settings cannot be saved
// the previous registration is put back, so the hotkey that stays current keeps working.
std::expected<void, std::string> change_launcher_shortcut(platform::App& app, std::string_view accelerator);

}  // namespace zorvi::shell
