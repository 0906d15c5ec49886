/*
 * Manages the global shortcut that toggles the launcher, keeping three things in step: the key
 * registered with the system service, the saved setting, and the current text with its registered
 * flag. init_launcher_hotkey sets them up from the saved setting, change_launcher_shortcut
 * replaces them and rolls back when saving fails, and on_global_shortcut compares each key press
 * with the current text.
 */
#include "platform/quoted_text.h"
#include "shell/launcher_hotkey.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "base/strcat.h"
#include "base/utf8.h"
#include "shell/launcher_settings.h"
#include "shell/launcher_window.h"
#include "shell/shortcut.h"

namespace zorvi::shell {

namespace {

// Guards the text and the flag below. It is not recursive, so code that holds it must not call the
// accessors, which lock it themselves.
std::mutex g_shortcut_mutex;
// Empty means that the launcher has no shortcut.
std::string g_shortcut(kDefaultLauncherShortcut);
// Can be false beside a non-empty text, when the system refused the key.
bool g_registered = false;

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A missing service is reported as an error, so callers handle it like a refused key.
platform::Status register_key(platform::App& app, const platform::ShortcutKey& key) {
  auto* service = app.services().shortcuts;
  if (!service) return std::unexpected("the global-shortcut service is not available");
  return service->register_shortcut(key);
}

void unregister_key(platform::App& app, const platform::ShortcutKey& key) {
  if (auto* service = app.services().shortcuts) (void)service->unregister_shortcut(key);
}

// For callers to whom text that does not parse simply means there is no key.
std::optional<platform::ShortcutKey> parsed(std::string_view text) {
  auto key = parse_launcher_shortcut(text);
  if (!key) return std::nullopt;
  return *key;
}

// Changes only ASCII letters, so the other bytes of a UTF-8 message stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Registers with one retry after an unregistration; the answer names the shortcut as the user wrote it.
std::expected<void, std::string> register_with_retry(platform::App& app, const platform::ShortcutKey& key,
                                                     std::string_view trimmed) {
  auto first = register_key(app, key);
  if (first) return {};
  // Clears a registration that may still be held under this key, so the second attempt can
  // succeed.
  unregister_key(app, key);
  auto second = register_key(app, key);
  if (!second) {
    // The kind of failure is known only from its message: "Already registered" becomes the in-use
    // answer, while other messages are passed on with the shortcut.
    std::string lower = ascii_lower(second.error());
    if (lower.find("already") != std::string::npos || lower.find("registered") != std::string::npos ||
        lower.find("in use") != std::string::npos)
      return std::unexpected(base::fmt(kShortcutInUse, trimmed));
    return std::unexpected(base::fmt(kCouldNotSetShortcut, trimmed, second.error()));
  }
  write_stderr(base::fmt(kRetrySucceededLine, trimmed, first.error()));
  return {};
}

}  // namespace

std::string current_launcher_shortcut() {
  std::lock_guard lock(g_shortcut_mutex);
  return g_shortcut;
}

bool launcher_shortcut_registered() {
  std::lock_guard lock(g_shortcut_mutex);
  return g_registered;
}

void set_current_launcher_shortcut(std::string text, bool registered) {
  std::lock_guard lock(g_shortcut_mutex);
  g_shortcut = std::move(text);
  g_registered = registered;
}

void init_launcher_hotkey(platform::App& app) {
  // No saved setting means the default, whereas a saved blank text means the shortcut was turned
  // off and nothing is registered.
  std::string text = load_launcher_shortcut(app).value_or(std::string(kDefaultLauncherShortcut));
  if (base::trim_unicode_whitespace(text).empty()) {
    set_current_launcher_shortcut("");
    return;
  }
  auto key = parse_launcher_shortcut(text);
  if (key) {
    auto registered = register_key(app, *key);
    if (!registered) write_stderr(base::fmt(kCouldNotRegisterLine, platform::quoted_excerpt(text), registered.error()));
    // The text is kept even when registration failed; the false flag lets a later change to the
    // same key try again.
    set_current_launcher_shortcut(std::move(text), registered.has_value());
    return;
  }
  write_stderr(base::fmt(kPersistedInvalidLine, platform::quoted_excerpt(text), key.error()));
  bool registered = false;
  // An unreadable setting is replaced by the default in memory only; nothing is saved here.
  if (auto fallback = parsed(kDefaultLauncherShortcut)) registered = register_key(app, *fallback).has_value();
  set_current_launcher_shortcut(std::string(kDefaultLauncherShortcut), registered);
}

// Compares parsed keys, not text, so two spellings that parse to the same key match.
bool is_launcher_hotkey(const platform::ShortcutKey& key) {
  auto current = parsed(current_launcher_shortcut());
  return current && *current == key;
}

void on_global_shortcut(platform::App& app, const platform::ShortcutKey& key, platform::ShortcutState state) {
  // Reacts to the press alone; the release of the same key would toggle the launcher a second
  // time.
  if (state == platform::ShortcutState::Pressed && is_launcher_hotkey(key)) toggle_launcher(app);
}

// Registers the new key first, then releases the old one, saves, and publishes the new text last.
// A failure on the way therefore leaves the old text current. Going from K to L with a failing
// save unregisters L and asks for K again.
std::expected<void, std::string> change_launcher_shortcut(platform::App& app, std::string_view accelerator) {
  std::string old_text = current_launcher_shortcut();
  const bool old_registered = launcher_shortcut_registered();
  std::optional<platform::ShortcutKey> old_key = parsed(old_text);
  std::string trimmed(base::trim_unicode_whitespace(accelerator));

  if (trimmed.empty()) {
    if (old_key && old_registered) unregister_key(app, *old_key);
    if (auto saved = save_launcher_settings(app, ""); !saved) {
      // The setting was not saved, so the old shortcut remains in force and its key is requested
      // again.
      if (old_key && old_registered) (void)register_key(app, *old_key);
      return saved;
    }
    set_current_launcher_shortcut("");
    return {};
  }

  auto key = parse_launcher_shortcut(trimmed);
  if (!key) return std::unexpected(std::move(key.error()));

  bool same = old_key && *old_key == *key;
  // The same key that is already registered needs nothing; one that never got registered does.
  bool newly_registered = !(same && old_registered);
  if (newly_registered) {
    if (auto registered = register_with_retry(app, *key, trimmed); !registered) return registered;
    // Done only once the new key is held, and not for the same key, since that would drop the
    // registration just made.
    if (old_key && !same && old_registered) unregister_key(app, *old_key);
  }
  if (auto saved = save_launcher_settings(app, trimmed); !saved) {
    if (same) {
      // The text that stays current names this key too: it keeps the registration it lacked.
      if (newly_registered) set_current_launcher_shortcut(std::move(old_text), true);
    } else {
      // The old text stays current, so its key must stay the one that is registered.
      unregister_key(app, *key);
      if (old_key && old_registered) (void)register_key(app, *old_key);
    }
    return saved;
  }
  // The flag is true on both routes here: the key was either registered above or already
  // registered before.
  set_current_launcher_shortcut(std::move(trimmed), true);
  return {};
}

}  // namespace zorvi::shell
