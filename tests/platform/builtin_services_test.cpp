// What the built-in services let a page do: which windows it may act on, which events it may
// send, where an opened path may lead, and how much of an argument an error repeats.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/strcat.h"
#include "headless_fixture.h"
#include "platform/frontend_address.h"
#include "platform/quoted_text.h"
#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::make_headless;

// Runs the services on a headless app with a window for each label the tests call from. There are
// two reminder windows so that one can act on the other.
class BuiltinServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_headless(AppBuilder{}, out);
    for (const char* label : {"main", "launcher", "reminder-7", "reminder-8", "recorder-pill", "meeting-prompt"}) {
      WindowSpec window_spec;
      window_spec.label = label;
      window_spec.url = "index.html";
      ASSERT_TRUE(app->create_window(window_spec).has_value());
    }
  }

  // Returns a reply even when none came: the failure is recorded, and a made-up refusal lets the
  // test go on without reading an empty optional.
  Reply call(const std::string& name, const std::string& window, OrderedJson args = OrderedJson::object()) {
    IncomingCall c;
    c.name = name;
    c.body = std::move(args);
    c.caller = Caller{window, window, std::string(kAppOrigin) + "/index.html"};
    std::optional<Reply> got;
    app->channel().handle(std::move(c), [&](Reply r) { got = std::move(r); });
    app->drain();
    EXPECT_TRUE(got.has_value()) << name;
    return got.value_or(Reply{false, OrderedJson("no reply")});
  }
  static std::string error(const Reply& r) { return r.ok ? "" : std::get<OrderedJson>(r.value).get<std::string>(); }
  // The window must exist, because looking up an unknown or closed label gives null.
  bool visible(const std::string& label) { return *app->get_window(label)->is_visible(); }

  CapturedOutput out;
  std::shared_ptr<headless::HeadlessApp> app;
};

TEST_F(BuiltinServicesTest, WindowCommandsActOnlyOnWindowsTheCallersGrantCovers) {
  struct Case {
    std::string caller, target, command;
    std::string error;  // empty: admitted
  };
  // The row for `nosuch` expects the same refusal as a window that exists but is not granted, so
  // the answer does not reveal which of the two it was.
  const std::vector<Case> cases = {
      {"launcher", "main", "hide", "Command plugin:window|hide not allowed by ACL on window main"},
      {"launcher", "launcher", "hide", ""},
      {"reminder-7", "main", "close", "Command plugin:window|close not allowed by ACL on window main"},
      {"recorder-pill", "meeting-prompt", "hide", "Command plugin:window|hide not allowed by ACL on window meeting-prompt"},
      {"main", "launcher", "show", "Command plugin:window|show not allowed by ACL on window launcher"},
      {"main", "launcher", "is_visible", "Command plugin:window|is_visible not allowed by ACL on window launcher"},
      {"main", "nosuch", "hide", "Command plugin:window|hide not allowed by ACL on window nosuch"},
      {"main", "main", "is_visible", ""},
      // The reminders' grant names every reminder window.
      {"reminder-7", "reminder-8", "is_visible", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " -> " + c.target + " " + c.command);
    // The state is taken before the call so that a refusal can be shown to have changed nothing. A
    // target without a window counts as hidden and is left out of the later check.
    bool target_was_visible = app->get_window(c.target) ? visible(c.target) : false;
    auto r = call("plugin:window|" + c.command, c.caller, {{"label", c.target}});
    EXPECT_EQ(error(r), c.error);
    if (!c.error.empty() && app->get_window(c.target)) {
      EXPECT_EQ(visible(c.target), target_was_visible);
    }
  }
  // The refused hide left the main window as it was; the admitted one hid the launcher.
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(visible("launcher"));
  // A reminder closing another reminder is admitted; closing main is not (see above).
  EXPECT_TRUE(call("plugin:window|close", "reminder-7", {{"label", "reminder-8"}}).ok);
  EXPECT_EQ(app->get_window("reminder-8"), nullptr);
  EXPECT_NE(app->get_window("main"), nullptr);
}

TEST_F(BuiltinServicesTest, APageCannotSendDeepLinkEvents) {
  std::atomic<int> heard = 0;
  app->listen("deep-link://new-url", [&](const OrderedJson&) { ++heard; });
  EXPECT_EQ(error(call("plugin:event|emit", "main", {{"event", "deep-link://new-url"}, {"payload", {"zorvi://auth?token=X"}}})),
            "the event deep-link://new-url is sent only by the deep-link service");
  // Sending to a single window is a separate command, so it needs the same refusal as the
  // broadcast above.
  EXPECT_EQ(error(call("plugin:event|emit_to", "main",
                       {{"target", "main"}, {"event", "deep-link://new-url"}, {"payload", {"zorvi://auth?token=X"}}})),
            "the event deep-link://new-url is sent only by the deep-link service");
  EXPECT_EQ(heard, 0);
  // Other events still go out, and the system's own delivery still reaches the listeners.
  EXPECT_TRUE(call("plugin:event|emit", "main", {{"event", "deep-link-ish"}}).ok);
  app->services().deep_link->handle_cli_arguments({"/usr/bin/zorvi-desktop", "zorvi://app/x"});
  // Hearing this one also proves that the listener worked, so the zero above means refusal and not
  // a deaf listener.
  EXPECT_EQ(heard, 1);
}

TEST_F(BuiltinServicesTest, TheOpenerFollowsLinksBeforeItOpensAPath) {
  testsupport::TempDir home, elsewhere;
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the text that getenv pointed to.
  // Later the old pointer serves just to tell whether the variable was set.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // The unnamed stream is closed at the end of the statement, so the file is complete on disk
  // before the opener looks at it.
  std::ofstream(elsewhere / "secret.txt") << "x";
  std::ofstream(home / "notes.txt") << "x";
  fs::create_directory_symlink(elsewhere.path(), home / "link");

  struct Case {
    fs::path path;
    bool admitted;
  };
  // The second and third paths lie under the home folder as written but lead outside it through
  // the link, so comparing the text of the path would wrongly admit them.
  const std::vector<Case> cases = {
      {home / "notes.txt", true},
      {home / "link" / "secret.txt", false},
      {home / "link", false},
      {elsewhere / "secret.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = call("plugin:opener|open_path", "main", {{"path", c.path.string()}});
    EXPECT_EQ(r.ok, c.admitted);
    if (!c.admitted) {
      // The message repeats the path as the caller gave it, not the place the link leads to.
      EXPECT_EQ(error(r), "Not allowed to open path " + c.path.string());
    }
  }
  // A variable that was not set before is removed rather than left empty. The checks in the loop
  // are EXPECTs, so a failed one does not skip this step.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST_F(BuiltinServicesTest, ErrorsQuoteAtMostTwoHundredCharactersOfAnArgument) {
  // 2 << 20 is 2,097,152 characters, far more than an error should carry back.
  std::string huge(2 << 20, '!');
  std::string expected_name = std::string(200, '!') + "...";
  auto bad_name = error(call("plugin:event|listen", "main", {{"event", huge}}));
  EXPECT_EQ(bad_name, base::fmt(kBadEventName, expected_name));
  auto bad_type = error(call("plugin:process|exit", "main", {{"code", huge}}));
  EXPECT_EQ(bad_type, "invalid args `code` for command `exit`: invalid type: string \"" + expected_name + "\", expected i64");
  auto bad_float = error(call("plugin:process|exit", "main", {{"code", 1e300}}));
  // Written out in full, 1e300 has 301 digits, so a message under 300 characters cannot contain
  // them all.
  EXPECT_LT(bad_float.size(), 300u);
  EXPECT_NE(bad_float.find("expected i64"), std::string::npos);
  // Characters, not bytes: a multi-byte character is never cut in half.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  // The text has 300 characters of two bytes each. Keeping 200 of them gives 400 bytes, and the
  // three dots make 403; a limit counted in bytes would give 203.
  EXPECT_EQ(quoted_excerpt(wide).size(), 400u + 3);
  EXPECT_EQ(quoted_excerpt("short"), "short");
}

TEST_F(BuiltinServicesTest, ProcessExitTakesACodeInTheExitStatusRange) {
  EXPECT_FALSE(call("plugin:process|exit", "main", {{"code", 1e300}}).ok);
  EXPECT_FALSE(call("plugin:process|exit", "main", {{"code", 256}}).ok);
  // The two refused calls must not have set a code. The accepted one below then changes it to 3.
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_TRUE(call("plugin:process|exit", "main", {{"code", 3}}).ok);
  EXPECT_EQ(app->exit_code(), 3);
}

}  // namespace
}  // namespace zorvi::platform
