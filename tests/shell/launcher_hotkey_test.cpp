/*
 * Drives the launcher's global shortcut from stored text to registered key, using a headless shell
 * whose service log and registration failures can be scripted. Start-up tests plant a settings
 * file before setup runs, then compare the current text, the registered keys and stderr. The later
 * tests change the shortcut through the `launcher_shortcut_set` command and check that text, file
 * and registration agree, also after a failure. Functions such as `launcher_shortcut_registered()`
 * take no shell, so part of the state they read belongs to the process. Log checks depend on
 * `mark()`, which sets the point they look back to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_util.h"
#include "fake_shell_app.h"
#include "shell/launcher_hotkey.h"
#include "shell/launcher_settings.h"
#include "shell/shortcut.h"

namespace zorvi::shell {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::HarnessOptions;
using testing::ShellHarness;

// Binary mode keeps the bytes as given on platforms that translate newlines, so a test can later
// compare the file byte for byte.
void write_settings(const fs::path& app_data, const std::string& bytes) {
  fs::create_directories(app_data);
  std::ofstream(app_data / "launcher-settings.json", std::ios::binary) << bytes;
}

// The marker text lets a comparison tell a file that could not be read from one that is empty.
std::string read_settings(const fs::path& app_data) {
  auto text = base::read_file(app_data / "launcher-settings.json");
  return text ? *text : std::string("<missing>");
}

// EXPECT does not stop the test, so text that fails to parse still yields a default key here; the
// recorded failure names the text.
platform::ShortcutKey key_of(std::string_view text) {
  auto key = parse_launcher_shortcut(text);
  EXPECT_TRUE(key) << text;
  return key.value_or(platform::ShortcutKey{});
}

// What setup registered and printed, for a given settings file (or none).
struct StartUp {
  // Held by pointer, so a StartUp can be returned by value without the harness itself having to
  // move.
  std::unique_ptr<ShellHarness> shell;
  std::string stderr_text;
};

// One entry of `register_failures` is used up by one registration attempt. Start-up makes a single
// attempt, so one entry leaves the hotkey unregistered, while the set command tries twice and
// needs two entries to fail.
StartUp start_with(std::optional<std::string> file, std::vector<std::string> register_failures = {}) {
  StartUp out;
  ::testing::internal::CaptureStderr();
  HarnessOptions options;
  // The lambda refers to this function's locals, so it must run while the harness is being
  // constructed. Setup reads the file and registers the key, which is why both the file and the
  // failures have to be in place before it.
  options.before_setup = [&](platform::headless::HeadlessApp& app, const fs::path& dir) {
    if (file) write_settings(dir / "config" / "com.kandro.desktop", *file);
    for (auto& f : register_failures) app.script().shortcut_register_failures.push_back(f);
  };
  out.shell = std::make_unique<ShellHarness>(options);
  out.stderr_text = ::testing::internal::GetCapturedStderr();
  return out;
}

// Picks the global shortcut entries that carry the key `what` and returns its values in log order.
// The names come back in the service's own spelling: "Alt+K" shows up as "Alt+KeyK".
std::vector<std::string> registered_lines(ShellHarness& shell, const char* what = "register") {
  std::vector<std::string> out;
  for (auto& line : shell.lines_since_mark())
    if (line.value("service", "") == "global_shortcut" && line.contains(what)) out.push_back(line[what]);
  return out;
}

// Pins the exact bytes: two-space indent, quotes and backslashes escaped, and é written as itself
// rather than as an escape.
TEST(LauncherSettingsTest, TheFileIsPrettyJsonWithoutATrailingNewline) {
  EXPECT_EQ(launcher_settings_bytes("CmdOrCtrl+Shift+Space"), "{\n  \"shortcut\": \"CmdOrCtrl+Shift+Space\"\n}");
  EXPECT_EQ(launcher_settings_bytes(""), "{\n  \"shortcut\": \"\"\n}");
  EXPECT_EQ(launcher_settings_bytes("Alt+\"Q\"\\ é"), "{\n  \"shortcut\": \"Alt+\\\"Q\\\"\\\\ é\"\n}");
}

// An empty string and nullopt mean different things to the caller. `{}` gives "", which is no
// hotkey, whereas nullopt makes start-up fall back to the default. Surrounding blanks in the value
// are kept, blanks after the object are accepted, and a repeated key is refused.
TEST(LauncherSettingsTest, ReadingIgnoresUnknownKeysAndRefusesAnythingElse) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"shortcut": "Alt+K"})", "Alt+K"},
      {R"({"shortcut": " Alt+K ", "theme": 3})", " Alt+K "},
      {"{}", ""},
      {"{\"shortcut\": \"F5\"}\n\n  ", "F5"},
      {R"({"shortcut": 5})", std::nullopt},
      {R"({"shortcut": null})", std::nullopt},
      {R"({"shortcut": "a", "shortcut": "b"})", std::nullopt},
      {R"(["Alt+K"])", std::nullopt},
      {R"({"shortcut": "a"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_launcher_settings(text), expected) << text;
}

// Three outcomes are told apart: blank or absent text in a readable file means no hotkey, no file
// or an unreadable one means the default without a message, and readable text that is no valid
// shortcut means the default with a message.
TEST(LauncherStartUpTest, WhatTheStoredShortcutTurnsInto) {
  struct Case {
    std::optional<std::string> file;
    // The text as `launcher_shortcut_get` returns it, blanks included, so "  Alt+K  " stays
    // untrimmed although the key registered for it is Alt+KeyK.
    std::string current;
    std::vector<std::string> registered;
    // Empty means that no "[launcher]" line may appear at all, which the last stderr check in the
    // loop enforces.
    std::string stderr_part;
  };
  const Case cases[] = {
      {std::nullopt, "CmdOrCtrl+Shift+Space", {"Ctrl+Shift+Space"}, ""},
      {"{}", "", {}, ""},
      {R"({"shortcut": "   "})", "", {}, ""},
      {R"({"shortcut": "  Alt+K  "})", "  Alt+K  ", {"Alt+KeyK"}, ""},
      {R"({"shortcut": 5})", "CmdOrCtrl+Shift+Space", {"Ctrl+Shift+Space"}, ""},
      {"not json", "CmdOrCtrl+Shift+Space", {"Ctrl+Shift+Space"}, ""},
      {R"({"shortcut": "Win+K"})",
       "CmdOrCtrl+Shift+Space",
       {"Ctrl+Shift+Space"},
       "[launcher] persisted hotkey 'Win+K' invalid (\"Win+K\" isn't a valid shortcut.); using default\n"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so this shell is gone before the next case starts one.
    auto started = start_with(c.file);
    EXPECT_EQ(started.shell->invoke("launcher_shortcut_get")["value"], c.current) << c.file.value_or("<none>");
    EXPECT_EQ(registered_lines(*started.shell), c.registered) << c.file.value_or("<none>");
    if (!c.stderr_part.empty()) {
      EXPECT_NE(started.stderr_text.find(c.stderr_part), std::string::npos) << started.stderr_text;
    }
    EXPECT_EQ(started.stderr_text.find("[launcher]") != std::string::npos, !c.stderr_part.empty()) << started.stderr_text;
    // Start-up never rewrites the file, not even a bad one.
    if (c.file) {
      EXPECT_EQ(read_settings(started.shell->app_data_dir()), *c.file);
    }
  }
}

TEST(LauncherStartUpTest, AFailedRegistrationIsReportedAndTheTextStillCounts) {
  auto started = start_with(R"({"shortcut": "Alt+K"})", {"HotKey already registered: Alt+KeyK"});
  // Start-up goes on after the failure: the text from the file stays current although no key
  // stands behind it.
  EXPECT_NE(started.stderr_text.find(
                "[launcher] could not register global hotkey 'Alt+K': HotKey already registered: Alt+KeyK\n"),
            std::string::npos)
      << started.stderr_text;
  auto& shell = *started.shell;
  EXPECT_EQ(shell.invoke("launcher_shortcut_get")["value"], "Alt+K");
  EXPECT_FALSE(launcher_shortcut_registered());
  EXPECT_FALSE(shell.app().shortcuts().is_registered(key_of("Alt+K")));

  // The same shortcut again, while it is not registered, registers it; a failure answers as any
  // failed registration does and leaves it unregistered.
  shell.app().script().shortcut_register_failures.push_back("HotKey already registered: Alt+KeyK");
  // Two entries, because the set command retries once; the answer is worded from the second
  // failure.
  shell.app().script().shortcut_register_failures.push_back("HotKey already registered: Alt+KeyK");
  EXPECT_EQ(shell.invoke("launcher_shortcut_set", Json{{"accelerator", "alt+k"}})["error"],
            "\"alt+k\" is already in use by another app.");
  EXPECT_FALSE(shell.app().shortcuts().is_registered(key_of("Alt+K")));
  // Still the spelling from the file, not the "alt+k" of the failed call.
  EXPECT_EQ(shell.invoke("launcher_shortcut_get")["value"], "Alt+K");

  shell.mark();
  EXPECT_EQ(shell.invoke("launcher_shortcut_set", Json{{"accelerator", "alt+k"}})["value"], nullptr);
  EXPECT_EQ(registered_lines(shell), std::vector<std::string>{"Alt+KeyK"});
  EXPECT_TRUE(shell.app().shortcuts().is_registered(key_of("Alt+K")));
  EXPECT_TRUE(launcher_shortcut_registered());
  // The key is the same as before, yet the file takes over the new spelling.
  EXPECT_EQ(read_settings(shell.app_data_dir()), "{\n  \"shortcut\": \"alt+k\"\n}");

  // Registered now: the same shortcut once more registers nothing.
  shell.mark();
  EXPECT_EQ(shell.invoke("launcher_shortcut_set", Json{{"accelerator", "ALT+K"}})["value"], nullptr);
  EXPECT_TRUE(registered_lines(shell).empty());
  EXPECT_TRUE(registered_lines(shell, "unregister").empty());
}

// A save that fails after the same, unregistered shortcut got registered keeps that registration:
// the text that stays current names the same key.
TEST(LauncherStartUpTest, AFailedSaveKeepsTheRegistrationTheCurrentTextLacked) {
  auto started = start_with(R"({"shortcut": "Alt+K"})", {"HotKey already registered: Alt+KeyK"});
  auto& shell = *started.shell;
  // The file has to go first, since a directory cannot be created under a name that a file holds.
  fs::remove(shell.app_data_dir() / "launcher-settings.json");
  fs::create_directories(shell.app_data_dir() / "launcher-settings.json");
  EXPECT_FALSE(shell.invoke("launcher_shortcut_set", Json{{"accelerator", "alt+k"}})["ok"].get<bool>());
  EXPECT_TRUE(shell.app().shortcuts().is_registered(key_of("Alt+K")));
  EXPECT_TRUE(launcher_shortcut_registered());
  EXPECT_EQ(shell.invoke("launcher_shortcut_get")["value"], "Alt+K");
}

// Each test gets a new shell without a settings file, so it begins with CmdOrCtrl+Shift+Space
// registered and nothing saved.
class ShortcutSetTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  // Marks first, so a following `registered_lines` covers this call alone.
  Json set(const std::string& accelerator) {
    shell.mark();
    return shell.invoke("launcher_shortcut_set", Json{{"accelerator", accelerator}});
  }
  bool registered(std::string_view text) { return shell.app().shortcuts().is_registered(key_of(text)); }
  std::string current() { return shell.invoke("launcher_shortcut_get")["value"]; }
};

// Trimming affects the ends only: the blanks around the plus signs survive in the current text and
// in the file. The two simulated presses at the end show that the old key no longer reaches a
// registration and the new one does.
TEST_F(ShortcutSetTest, ANewShortcutReplacesTheOldAndIsSavedTrimmed) {
  auto reply = set("  ctrl + shift + k  ");
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["value"], nullptr);
  EXPECT_EQ(registered_lines(shell), std::vector<std::string>{"Ctrl+Shift+KeyK"});
  EXPECT_EQ(registered_lines(shell, "unregister"), std::vector<std::string>{"Ctrl+Shift+Space"});
  EXPECT_EQ(current(), "ctrl + shift + k");
  EXPECT_EQ(read_settings(shell.app_data_dir()), "{\n  \"shortcut\": \"ctrl + shift + k\"\n}");
  EXPECT_FALSE(shell.request(Json{{"shortcut", "ctrl+shift+space"}})["value"].get<bool>());
  EXPECT_TRUE(shell.request(Json{{"shortcut", "ctrl+shift+k"}})["value"].get<bool>());
}

// Shortcuts are compared as parsed keys, not as text, so another spelling updates the stored words
// without touching the registration.
TEST_F(ShortcutSetTest, TheSameShortcutInOtherWordsRegistersNothing) {
  EXPECT_EQ(set("ctrl+SHIFT+space")["value"], nullptr);
  EXPECT_TRUE(registered_lines(shell).empty());
  EXPECT_TRUE(registered_lines(shell, "unregister").empty());
  EXPECT_EQ(current(), "ctrl+SHIFT+space");
  EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
}

TEST_F(ShortcutSetTest, BlankTextRemovesTheHotkey) {
  EXPECT_EQ(set("   ")["value"], nullptr);
  EXPECT_FALSE(registered("CmdOrCtrl+Shift+Space"));
  EXPECT_EQ(current(), "");
  EXPECT_EQ(read_settings(shell.app_data_dir()), "{\n  \"shortcut\": \"\"\n}");
  // With no hotkey, setting one registers it without anything to unregister.
  EXPECT_EQ(set("F6")["value"], nullptr);
  EXPECT_TRUE(registered("F6"));
  // Covers just the F6 call, because `set` moved the mark past the earlier removal.
  EXPECT_TRUE(registered_lines(shell, "unregister").empty());
}

// The text is checked before anything is registered or written, so no file appears. The message
// quotes the trimmed text.
TEST_F(ShortcutSetTest, AnInvalidShortcutChangesNothing) {
  auto reply = set(" Ctrl+K+J ");
  EXPECT_EQ(reply["error"], "\"Ctrl+K+J\" isn't a valid shortcut.");
  EXPECT_EQ(current(), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
  EXPECT_EQ(read_settings(shell.app_data_dir()), "<missing>");
  EXPECT_EQ(shell.invoke("launcher_shortcut_set", Json::object())["error"],
            "invalid args `accelerator` for command `launcher_shortcut_set`: command launcher_shortcut_set missing "
            "required key accelerator");
}

TEST_F(ShortcutSetTest, OneFailedRegistrationIsRetried) {
  // The first attempt uses up this entry, and the retry then finds no scripted failure. The caller
  // sees plain success; the first error goes to stderr only.
  shell.app().script().shortcut_register_failures.push_back("transient: device busy");
  ::testing::internal::CaptureStderr();
  auto reply = set("Ctrl+K");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["value"], nullptr) << reply.dump();
  EXPECT_NE(err.find("[launcher] register('Ctrl+K') succeeded on retry (first error: transient: device busy)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(registered("Ctrl+K"));
  EXPECT_FALSE(registered("CmdOrCtrl+Shift+Space"));
  EXPECT_EQ(current(), "Ctrl+K");
}

// The wording is matched without regard to case: "registered" or "in use" gives the message about
// another app, and anything else is passed on after "Couldn't set". The failure "first" meets the
// first attempt and never shows in the answer.
TEST_F(ShortcutSetTest, TwoFailedRegistrationsAnswerByTheFailuresWording) {
  const std::pair<const char*, std::string> cases[] = {
      {"HotKey already registered", "\"Ctrl+K\" is already in use by another app."},
      {"the key is REGISTERED elsewhere", "\"Ctrl+K\" is already in use by another app."},
      {"combination In Use", "\"Ctrl+K\" is already in use by another app."},
      {"no keyboard", "Couldn't set \"Ctrl+K\": no keyboard"},
  };
  for (const auto& [failure, message] : cases) {
    shell.app().script().shortcut_register_failures.push_back("first");
    shell.app().script().shortcut_register_failures.push_back(failure);
    EXPECT_EQ(set(" Ctrl+K ")["error"], message) << failure;
    // A failed call leaves everything as it was, which also lets the next case start from the same
    // state.
    EXPECT_EQ(current(), "CmdOrCtrl+Shift+Space");
    EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
    EXPECT_FALSE(registered("Ctrl+K"));
    EXPECT_EQ(read_settings(shell.app_data_dir()), "<missing>");
  }
}

TEST_F(ShortcutSetTest, AFailedSaveKeepsTheOldHotkeyWorking) {
  // A folder where the file should be: the replace cannot rename over it.
  fs::create_directories(shell.app_data_dir() / "launcher-settings.json");
  auto reply = set("Ctrl+K");
  ASSERT_FALSE(reply["ok"].get<bool>());
  // `rfind` with position 0 tests for a prefix, leaving the system's own error text after it open.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("write launcher-settings.json: ", 0), 0u) << reply.dump();
  EXPECT_EQ(current(), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
  EXPECT_FALSE(registered("Ctrl+K"));
  EXPECT_TRUE(shell.request(Json{{"shortcut", "ctrl+shift+space"}})["value"].get<bool>());

  // Removing the hotkey puts it back too when the save fails.
  EXPECT_FALSE(set("")["ok"].get<bool>());
  EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
  EXPECT_EQ(current(), "CmdOrCtrl+Shift+Space");

  // Without a folder to put it in.
  fs::remove_all(shell.app_data_dir());
  // The temporary stream is closed at the end of this statement, so a plain file stands where the
  // folder belongs before `set` tries to create it.
  std::ofstream(shell.app_data_dir()) << "in the way";
  auto mkdir = set("Ctrl+J");
  EXPECT_EQ(mkdir["error"].get<std::string>().rfind("mkdir app data: ", 0), 0u) << mkdir.dump();
  EXPECT_TRUE(registered("CmdOrCtrl+Shift+Space"));
}

TEST_F(ShortcutSetTest, OnlyAPressOfTheCurrentShortcutCounts) {
  EXPECT_TRUE(is_launcher_hotkey(key_of("ctrl+shift+space")));
  EXPECT_FALSE(is_launcher_hotkey(key_of("ctrl+space")));
  // Calls the handler directly, so a release can be sent without the press that would normally
  // come before it.
  on_global_shortcut(shell.app(), key_of("ctrl+shift+space"), platform::ShortcutState::Released);
  EXPECT_TRUE(shell.window("launcher").is_null());
  on_global_shortcut(shell.app(), key_of("ctrl+shift+space"), platform::ShortcutState::Pressed);
  EXPECT_FALSE(shell.window("launcher").is_null());
}

}  // namespace
}  // namespace zorvi::shell
