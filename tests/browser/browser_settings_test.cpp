/*
 * Tests loading and saving the browser settings file, both through the plain functions and through
 * the get and set commands of a fake app. Each test works in its own temporary folder, puts a file
 * or an obstacle there and compares what comes back. Loading has no error to report: text that
 * breaks one of its rules gives the defaults as a whole. Saving does report errors, with a text
 * that names the step that failed.
 */
#include "browser/browser_settings.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "shell/command_call.h"
#include "support/temp_dir.h"

namespace zorvi::browser {

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// BrowserSettings and outside the unnamed one below. A failed comparison then prints JSON instead
// of raw bytes.
void PrintTo(const BrowserSettings& s, std::ostream* os) { *os << s.to_json().dump(); }

namespace {

namespace fs = std::filesystem;
using platform::OrderedJson;
using shell::testing::call;

// The app data folder is only named here, not created, so a test starts without a settings file.
class BrowserSettingsFile : public ::testing::Test {
 protected:
  BrowserSettingsFile() { app->paths().app_data = dir / "data"; }
  fs::path file() const { return dir / "data/browser-settings.json"; }

  testsupport::TempDir dir;
  std::shared_ptr<shell::testing::FakeApp> app = shell::testing::FakeApp::make();
};

TEST_F(BrowserSettingsFile, Reading) {
  const BrowserSettings defaults;
  // One bad known key spoils the whole file: with headless true and profile null, headless comes
  // back as the default and not as true. An array fills the fields in order, so two elements set
  // headless and profile, while four are too many.
  struct Case {
    std::string name;
    std::optional<std::string> text;
    BrowserSettings expected;
  } cases[] = {
      {"missing", std::nullopt, defaults},
      {"headless only", R"({"headless":true})", {true, "", ""}},
      {"all three", R"({"headless":false,"profile":"p","profileConsentAt":"2026-01-01"})", {false, "p", "2026-01-01"}},
      {"unknown keys skipped", R"({"x":[1,{"y":null}],"profile":"p","x":2})", {false, "p", ""}},
      {"blank lines after", "{\"headless\":true}\n\n \r\n\t", {true, "", ""}},
      {"by position", R"([true,"p"])", {true, "p", ""}},
      {"null for a known key", R"({"headless":true,"profile":null})", defaults},
      {"a string for headless", R"({"headless":"true"})", defaults},
      {"a number for profile", R"({"profile":5})", defaults},
      {"a known key twice", R"({"headless":true,"headless":true})", defaults},
      {"text after the value", R"({"headless":true} x)", defaults},
      {"a byte-order mark", "\xEF\xBB\xBF{\"headless\":true}", defaults},
      {"not UTF-8", "{\"profile\":\"\xff\"}", defaults},
      {"a comment", "{\"headless\":true /* on */}", defaults},
      {"a trailing comma", R"({"headless":true,})", defaults},
      {"four elements", R"([true,"p","c","d"])", defaults},
      {"a bare value", "true", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the text of the case before, which the "missing" case and a failed write would
    // otherwise still find.
    fs::remove_all(dir / "data");
    if (c.text) testing::write_file(file(), *c.text);
    EXPECT_EQ(load_browser_settings(*app), c.expected);
    auto got = call(*app, "browser_settings_get");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.expected.to_json());
  }
  // A folder at the file's own path can't be read as text and ends in the defaults too.
  fs::remove_all(dir / "data");
  fs::create_directories(file());
  EXPECT_EQ(load_browser_settings(*app), defaults);
}

TEST_F(BrowserSettingsFile, SettingWritesAllThreeKeysAndNothingElse) {
  // A set replaces the file and merges nothing: headless is true on disk but absent from the
  // argument, so it is written as false, and extra is dropped.
  testing::write_file(file(), R"({"headless":true,"extra":1})");
  auto set = call(*app, "browser_settings_set", OrderedJson{{"settings", OrderedJson{{"profile", "Work \"π\""}}}});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.value(), OrderedJson(nullptr));
  // Pins the exact bytes: two spaces of indent, escaped quotes, π kept as two UTF-8 bytes and no
  // newline at the end.
  EXPECT_EQ(base::read_file(file()).value(),
            "{\n  \"headless\": false,\n  \"profile\": \"Work \\\"\xCF\x80\\\"\",\n  \"profileConsentAt\": \"\"\n}");
  EXPECT_EQ(call(*app, "browser_settings_get").value(),
            (OrderedJson{{"headless", false}, {"profile", "Work \"\xCF\x80\""}, {"profileConsentAt", ""}}));
  // Only the file is left in the folder: the temporary sibling was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

TEST_F(BrowserSettingsFile, SaveErrors) {
  auto app_without_folder = shell::testing::FakeApp::make();
  app_without_folder->paths();
  EXPECT_EQ(call(*app_without_folder, "browser_settings_set", OrderedJson{{"settings", OrderedJson::object()}}).error(),
            "no app data dir: unknown path");

  // A plain file as the parent makes creating the folder fail with "Not a directory", before the
  // settings file is touched.
  testing::write_file(dir / "blocker", "a file");
  app->paths().app_data = dir / "blocker/data";
  EXPECT_EQ(call(*app, "browser_settings_set", OrderedJson{{"settings", OrderedJson::object()}}).error(),
            "mkdir app data: Not a directory");

  // Only the start of the text is compared, as rfind with position 0 matches nowhere else. The
  // byte 0xff can't occur in UTF-8, so the profile can't be serialized.
  EXPECT_EQ(save_browser_settings(dir / "x.json", BrowserSettings{false, "\xff", ""}).error().rfind(
                "serialize browser settings: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir / "x.json"));

  // The folder can be made this time, but a directory holds the file's name and can't be replaced
  // by a file.
  fs::create_directories(dir / "taken/browser-settings.json");
  app->paths().app_data = dir / "taken";
  EXPECT_EQ(call(*app, "browser_settings_set", OrderedJson{{"settings", OrderedJson::object()}}).error(),
            "write browser-settings.json: Is a directory");
}

TEST_F(BrowserSettingsFile, TheArgumentIsReadByTheSameRules) {
  // What would quietly give defaults in the file is an error in the command's argument, and the
  // text names the argument, the command and the type that was expected.
  struct Case {
    OrderedJson args;
    std::string error;
  } cases[] = {
      {OrderedJson::object(), "invalid args `settings` for command `browser_settings_set`: command browser_settings_set missing "
                              "required key settings"},
      {OrderedJson{{"settings", "x"}},
       "invalid args `settings` for command `browser_settings_set`: invalid type: string \"x\", expected struct "
       "BrowserSettings"},
      {OrderedJson{{"settings", OrderedJson{{"headless", nullptr}}}},
       "invalid args `settings` for command `browser_settings_set`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(*app, "browser_settings_set", c.args).error(), c.error);
  }
  // None of the rejected calls may have written anything.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(call(*app, "browser_settings_set", OrderedJson{{"settings", OrderedJson::array({true})}}).ok());
  EXPECT_EQ(load_browser_settings(*app), (BrowserSettings{true, "", ""}));
}

}  // namespace
}  // namespace zorvi::browser
