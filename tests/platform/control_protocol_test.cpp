/*
 * Drives a headless app through JSON control requests and checks the answers and events it writes.
 * A request goes into handle_request, the app is drained, and the answer is picked from the
 * captured output by the request's id, so ids must differ within a test. Requests can play a
 * page's call, a window event, a key press or the user's choice in a dialog. The last test builds
 * its own app, after pointing the cache directory at a temporary tree, to check which files a page
 * may read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "headless_fixture.h"
#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

using testing::CapturedOutput;
using testing::make_headless;

// Gives each test an app with one window, main, a dispatcher for three small commands and a
// handler that refuses to let main close.
class ControlProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder builder;
    builder.dispatch = [](App& a, CommandRequest& req) {
      if (req.name == "greet") {
        req.reply.resolve("hi " + req.caller.window_label);
        return true;
      }
      if (req.name == "echo_bytes") {
        // Null when the body came as JSON arguments instead of raw bytes, and the command is then
        // rejected.
        auto* b = std::get_if<Bytes>(&req.body);
        if (b) req.reply.resolve_bytes(*b);
        else req.reply.reject("no bytes");
        return true;
      }
      if (req.name == "ping_main") {
        a.emit(EventTarget::to("main"), "pong", OrderedJson{{"n", 1}});
        req.reply.resolve(nullptr);
        return true;
      }
      // Leaves the command unclaimed, which the caller sees as "Command nope not found".
      return false;
    };
    builder.on_window_event = [this](App&, Window& w, const WindowEvent& e) {
      // Holds back the request to close only; a destroyed event is not covered, so it still
      // removes the window.
      if (e.kind == WindowEventKind::CloseRequested && w.label() == "main") e.prevent_close();
    };
    app = make_headless(std::move(builder), out);
    // No url is set, so the window listing also shows the default page, index.html on the app's
    // own origin.
    WindowSpec main;
    main.label = "main";
    main.width = 1460;
    main.height = 800;
    main.min_width = 960;
    main.min_height = 640;
    ASSERT_TRUE(app->create_window(main).has_value());
  }

  OrderedJson request(OrderedJson r) {
    int id = r["id"];
    app->handle_request(r);
    app->drain();
    auto reply = out.reply(id);
    // EXPECT is used because GoogleTest's ASSERT macros need a function returning void. A missing
    // answer is recorded as a failure and a null value is returned in its place.
    EXPECT_TRUE(reply.has_value()) << r.dump();
    return reply.value_or(OrderedJson());
  }

  CapturedOutput out;
  std::shared_ptr<headless::HeadlessApp> app;
};

TEST_F(ControlProtocolTest, AssetRequestServesThePageHandlersAnswer) {
  // The query part must not keep the page from being found.
  auto r = request({{"id", 1}, {"asset", "/meeting-prompt?x=1"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["mime"], "text/html");
  auto body = base::base64_decode(r["body_base64"].get<std::string>());
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("<html"), std::string::npos);

  auto launcher = request({{"id", 2}, {"asset", "/launcher.html"}});
  EXPECT_EQ(launcher["mime"], "text/html");
  // Different bodies show that the two paths are not both answered with one fallback page.
  EXPECT_NE(launcher["body_base64"], r["body_base64"]);
}

TEST_F(ControlProtocolTest, WindowsListingShowsState) {
  auto r = request({{"id", 1}, {"windows", true}});
  ASSERT_EQ(r["value"].size(), 1u);
  const auto& w = r["value"][0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["url"], "zorvi-app://localhost/index.html");
  EXPECT_EQ(w["size"]["width"], 1460.0);
  EXPECT_EQ(w["min_size"]["height"], 640.0);
  EXPECT_EQ(w["visible"], true);
}

TEST_F(ControlProtocolTest, InvokeLocalAndRemoteAndRawBodies) {
  // With no window or url given, the call counts as coming from main on a local page. Adding a
  // remote url to the same command is enough to have it refused.
  EXPECT_EQ(request({{"id", 1}, {"invoke", "greet"}})["value"], "hi main");
  auto remote = request({{"id", 2}, {"invoke", "greet"}, {"url", "https://evil.example/"}});
  EXPECT_EQ(remote["ok"], false);
  EXPECT_EQ(remote["error"], "Command greet not allowed by ACL");
  auto bytes = request({{"id", 3}, {"invoke", "echo_bytes"}, {"body_base64", "AAEC/w=="}, {"headers", {{"x-a", "1"}}}});
  EXPECT_EQ(bytes["ok"], true);
  // Raw bytes come back in their own field and not under "value", and must match what was sent.
  EXPECT_EQ(bytes["bytes_base64"], "AAEC/w==");
  EXPECT_EQ(request({{"id", 4}, {"invoke", "nope"}})["error"], "Command nope not found");
}

TEST_F(ControlProtocolTest, EventsAreWrittenWithTheirTarget) {
  request({{"id", 1}, {"invoke", "ping_main"}});
  // Without this flag the loop would also pass when no pong was written at all. Lines without an
  // "event" field, such as answers, read as an empty name and are skipped.
  bool seen = false;
  for (const auto& l : out.lines())
    if (l.value("event", "") == "pong") {
      seen = true;
      EXPECT_EQ(l["target"], "main");
      EXPECT_EQ(l["payload"]["n"], 1);
    }
  EXPECT_TRUE(seen);
}

TEST_F(ControlProtocolTest, CloseRequestKeptByAHandlerAndDestroyReleases) {
  // Here ok means that the event was delivered, not that the window closed: the handler kept it,
  // as the next line checks.
  EXPECT_EQ(request({{"id", 1}, {"window_event", "close_requested"}, {"window", "main"}})["ok"], true);
  EXPECT_NE(app->get_window("main"), nullptr);
  request({{"id", 2}, {"window_event", "destroyed"}, {"window", "main"}});
  EXPECT_EQ(app->get_window("main"), nullptr);
  // Once the window is gone, an event for its label is an error.
  EXPECT_EQ(request({{"id", 3}, {"window_event", "focus_lost"}, {"window", "main"}})["ok"], false);
}

TEST_F(ControlProtocolTest, ScriptedDialogPickAdmitsThePathToFileCommands) {
  testsupport::TempDir dir;  // its own: a second copy of the suite may run beside this one
  auto outside = (dir.path() / "picked.txt").string();
  auto refused = request({{"id", 1}, {"invoke", "plugin:fs|write_text_file"}, {"args", {{"path", outside}, {"data", "x"}}}});
  EXPECT_EQ(refused["ok"], false);
  // Sets the path that the coming save dialog will return. The same write is tried before and
  // after that dialog, so the pick is what turns the refusal into success.
  request({{"id", 2}, {"script", {{"save_pick", outside}}}});
  auto picked = request({{"id", 3}, {"invoke", "plugin:dialog|save"}, {"args", {{"defaultPath", "picked.txt"}}}});
  EXPECT_EQ(picked["value"], outside);
  auto written = request({{"id", 4}, {"invoke", "plugin:fs|write_text_file"}, {"args", {{"path", outside}, {"data", "x"}}}});
  EXPECT_EQ(written["ok"], true) << written.dump();
}

TEST_F(ControlProtocolTest, MessageWithTwoButtonsAnswersTheUsersChoice) {
  request({{"id", 1}, {"script", {{"confirm", true}}}});
  auto yes = request({{"id", 2}, {"invoke", "plugin:dialog|message"}, {"args", {{"message", "Sure?"}, {"buttons", "OkCancel"}}}});
  EXPECT_EQ(yes["value"], true);
  // The scripted confirmation served the first message and is used up, so the same question now
  // gets false.
  auto no = request({{"id", 3}, {"invoke", "plugin:dialog|message"}, {"args", {{"message", "Sure?"}, {"buttons", "OkCancel"}}}});
  EXPECT_EQ(no["value"], false);
  auto alert = request({{"id", 4}, {"invoke", "plugin:dialog|message"}, {"args", {{"message", "Hi"}}}});
  EXPECT_EQ(alert["ok"], true);
}

TEST_F(ControlProtocolTest, ShortcutKeysMatchWithoutRegardToCase) {
  auto* shortcuts = app->services().shortcuts;
  // The flags set here, the first and the third, match ctrl and alt in the request below; the key
  // name matches although the request writes it in lower case.
  ASSERT_TRUE(shortcuts->register_shortcut(ShortcutKey{true, false, true, false, "ArrowUp"}).has_value());
  int pressed = 0;
  // Adds 1 for a press and 0 for any other state, so the total of 1 shows that the unregistered
  // combination did not reach the handler.
  shortcuts->set_handler([&](const ShortcutKey&, ShortcutState s) { pressed += s == ShortcutState::Pressed; });
  EXPECT_EQ(request({{"id", 1}, {"shortcut", "ctrl+alt+arrowup"}})["value"], true);
  EXPECT_EQ(request({{"id", 2}, {"shortcut", "ctrl+arrowup"}})["value"], false);
  EXPECT_EQ(pressed, 1);
}

TEST_F(ControlProtocolTest, UnknownRequestsAreAnsweredWithAnError) {
  auto r = request({{"id", 9}, {"frobnicate", true}});
  EXPECT_EQ(r["ok"], false);
}

}  // namespace
}  // namespace zorvi::platform

namespace zorvi::platform {
namespace {

TEST(FileScopes, RecordingsAreReachableButALinkOutOfThemIsNot) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;  // its own: a second copy of the suite may run beside this one
  fs::path root = dir.path() / "scope-cache";
  fs::create_directories(root / "com.kandro.desktop/recordings/a");
  // Set before the app is built, so that the recordings folder made above lies under the cache
  // directory the app sees.
  setenv("XDG_CACHE_HOME", root.c_str(), 1);
  auto rec = root / "com.kandro.desktop/recordings";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(rec / "a/take.wav") << "RIFF";
  std::ofstream(root / "secret.txt") << "secret";
  // The link's own path lies inside the recordings but its target does not, so a check of the path
  // text alone would let it through.
  fs::create_symlink(root / "secret.txt", rec / "link.txt");

  CapturedOutput out;
  auto app = make_headless(AppBuilder{}, out);
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main).has_value());
  auto read = [&](int id, const fs::path& p) {
    app->handle_request(OrderedJson{{"id", id}, {"invoke", "plugin:fs|read_text_file"}, {"args", {{"path", p.string()}}}});
    app->drain();
    return *out.reply(id);
  };
  EXPECT_EQ(read(1, rec / "a/take.wav")["value"], "RIFF");
  EXPECT_EQ(read(2, rec / "link.txt")["ok"], false);
  EXPECT_EQ(read(3, root / "secret.txt")["ok"], false);
  // The three ".." steps climb from a to recordings, to its parent and to root, so the path begins
  // inside the allowed folder yet names root/secret.txt.
  EXPECT_EQ(read(4, rec / "a/../../../secret.txt")["ok"], false);
  // The environment is shared by the whole process, so later tests would otherwise inherit this
  // cache directory.
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace zorvi::platform
