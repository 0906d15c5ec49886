/*
 * Checks which calls made by web pages reach the application, and how the others are answered.
 * call() hands the channel a command name, a window label and a page address, drains the app and
 * returns the reply. The fixture's dispatcher answers greet alone and logs the calling window, so
 * a call stopped at the gate can be told from one that got through. The outcome depends on the
 * page's origin, the command and the window together; the last test checks the origin rule by
 * itself, without an app.
 */
#include <gtest/gtest.h>

#include "headless_fixture.h"
#include "platform/frontend_address.h"

namespace zorvi::platform {
namespace {

using testing::CapturedOutput;
using testing::make_headless;

// Builds a new app for each test, with four windows whose labels carry different rights: launcher
// may hide itself but not show itself, reminder-7 may close, and stranger is refused the
// is_visible that main is granted.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder builder;
    builder.dispatch = [this](App&, CommandRequest& req) {
      // The match is exact. Returning false leaves the command unclaimed, and the caller gets
      // "Command ... not found", as the "Greet" case shows.
      if (req.name != "greet") return false;
      dispatched.push_back(req.caller.window_label);
      req.reply.resolve("hello");
      return true;
    };
    app = make_headless(std::move(builder), out);
    for (const char* label : {"main", "launcher", "reminder-7", "stranger"}) {
      WindowSpec window_spec;
      window_spec.label = label;
      window_spec.url = "index.html";
      ASSERT_TRUE(app->create_window(window_spec).has_value());
    }
  }

  // Sends one call through the channel as a page of `window` at `url` would.
  std::optional<Reply> call(const std::string& name, const std::string& window, const std::string& url,
                            OrderedJson args = OrderedJson::object()) {
    IncomingCall c;
    c.name = name;
    c.body = std::move(args);
    c.caller = Caller{window, window, url};
    // Stays empty if no reply comes, so the has_value checks catch a call that was left
    // unanswered.
    std::optional<Reply> got;
    app->channel().handle(std::move(c), [&](Reply r) { got = std::move(r); });
    // Runs the work the call has queued, so a reply made after handle() returns still arrives
    // while got, which the callback holds by reference, is alive.
    app->drain();
    return got;
  }

  // Fits replies that hold a JSON string; std::get throws if the value is raw bytes. Callers use
  // it where an error text is expected.
  static std::string text(const Reply& r) { return std::get<OrderedJson>(r.value).get<std::string>(); }

  CapturedOutput out;
  std::shared_ptr<headless::HeadlessApp> app;
  // One entry for each greet that reached the dispatcher; a refused call leaves none.
  std::vector<std::string> dispatched;
  const std::string local = std::string(kAppOrigin) + "/index.html";
};

TEST_F(ChannelTest, DecisionAcrossWindowsOriginsAndNames) {
  // The error text tells how far a call got. "not allowed by ACL" means it was stopped at the
  // gate; "not found" means it was admitted but nothing runs it. "Greet" from a local page passes
  // the gate and then fails the exact match, while plugin names with no bar or with two bars are
  // refused at the gate.
  struct Case {
    std::string name, window, url;
    bool ok;
    std::string error;
  };
  const std::string remote = "https://example.com/page";
  std::vector<Case> cases = {
      {"greet", "main", local, true, ""},
      {"greet", "stranger", local, true, ""},
      {"greet", "main", remote, false, "Command greet not allowed by ACL"},
      {"launcher_hide", "launcher", remote, false, "Command launcher_hide not allowed by ACL"},
      {"Greet", "main", local, false, "Command Greet not found"},
      {"plugin:window|close", "main", local, false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|show", "launcher", local, false, "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|hide", "launcher", local, true, ""},
      {"plugin:window|close", "reminder-7", local, true, ""},
      {"plugin:window|is_visible", "stranger", local, false, "Command plugin:window|is_visible not allowed by ACL"},
      {"plugin:window", "main", local, false, "Command plugin:window not allowed by ACL"},
      {"plugin:nosuch|thing", "main", local, false, "Command plugin:nosuch|thing not allowed by ACL"},
      {"plugin:fs|read_file|x", "main", local, false, "Command plugin:fs|read_file|x not allowed by ACL"},
      // Admitted by the core set, but not a command this shell's menu service runs.
      {"plugin:menu|new", "main", local, false, "Command new not found"},
      {"plugin:app|version", "main", remote, false, "Command plugin:app|version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.window, c.url);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->ok, c.ok) << c.name << " from " << c.window;
    // A success may carry something other than a string, which text() could not read.
    if (!c.ok) {
      EXPECT_EQ(text(*r), c.error) << c.name << " from " << c.window;
    }
  }
}

TEST_F(ChannelTest, EachCallIsJudgedByThePageItComesFromNow) {
  // Windows whose pages keep changing, back and forth and past the few pages remembered: a page's
  // standing is never carried over to the next one, nor from one window to another.
  const std::vector<std::pair<std::string, bool>> pages = {{local, true},
                                                           {"https://example.com/page", false},
                                                           {std::string(kAppOrigin) + "/launcher.html", true},
                                                           {"https://zorvi-app.localhost/index.html", true},
                                                           {"http://example.org/", false},
                                                           {"zorvi-app://zorvi-ipc.localhost/", true},
                                                           {"zorvi-app://localhost:8080/index.html", false},
                                                           {"https://zorvi-app.localhost:1/index.html", false},
                                                           {"not a url", false}};
  std::size_t admitted = 0;
  for (std::size_t step = 1; step <= 4; ++step)
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // The step changes the order of the nine pages. Step 2 visits 0, 2, 4, 6, 8, 1, 3, 5, 7;
      // step 3 shares a factor with nine and goes round 0, 3, 6 three times, so the same pages
      // come back after others have been seen.
      const auto& [page, local_page] = pages[(i * step) % pages.size()];
      SCOPED_TRACE(page);
      for (const char* window : {"main", "stranger"}) {
        auto r = call("greet", window, page);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ok, local_page) << window;
        if (!r->ok) {
          EXPECT_EQ(text(*r), "Command greet not allowed by ACL") << window;
        }
        // Adds 1 for a local page and 0 otherwise. Steps 1, 2 and 4 meet four local pages each and
        // step 3 meets six, 18 in all, which two windows double to 36 of the 72 calls.
        admitted += local_page;
      }
    }
  // Equal counts show that no refused call slipped through to the dispatcher and that no admitted
  // one was lost or run twice.
  EXPECT_EQ(dispatched.size(), admitted);
}

TEST_F(ChannelTest, RefusedCallsReachNoServiceAndNoDispatcher) {
  // The reply is ignored here; the evidence is the dispatcher's log, which must stay empty.
  call("greet", "main", "https://evil.example/");
  EXPECT_TRUE(dispatched.empty());
  auto visible_before = app->get_window("launcher")->is_visible();
  call("plugin:window|show", "launcher", local);
  EXPECT_EQ(app->get_window("launcher")->is_visible(), visible_before);
}

TEST_F(ChannelTest, ChannelFetchIsAdmittedEverywhere) {
  for (const char* w : {"main", "stranger"}) {
    auto r = call("plugin:__zorvi_channel__|fetch", w, "https://remote.example/");
    ASSERT_TRUE(r.has_value());
    // This error comes from looking up the channel and not from the gate, so it proves that the
    // call was admitted even from a remote page.
    EXPECT_EQ(text(*r), "channel not found");
  }
}

TEST_F(ChannelTest, BuiltinWindowCommandsActOnTheCallingWindow) {
  // The call names no target window. The launcher is hidden because it is the caller, and main
  // must still report itself visible.
  ASSERT_TRUE(call("plugin:window|hide", "launcher", local)->ok);
  EXPECT_FALSE(*app->get_window("launcher")->is_visible());
  auto v = call("plugin:window|is_visible", "main", local);
  EXPECT_TRUE(v->ok);
  EXPECT_EQ(std::get<OrderedJson>(v->value), true);
}

TEST_F(ChannelTest, OpenerScopesNarrowUrlsPerWindow) {
  // A null "with" means that the argument is left out. The cases vary one thing at a time: the
  // settings address is open to main but not to reminder-7, a file address is refused even to
  // main, and naming a program turns an otherwise allowed address into a refusal.
  struct Case {
    std::string window, url;
    OrderedJson with;
    bool ok;
  };
  std::vector<Case> cases = {
      {"main", "https://zorvi.ai/", nullptr, true},
      {"main", "x-apple.systempreferences:com.apple.preference", nullptr, true},
      {"reminder-7", "https://zorvi.ai/", nullptr, true},
      {"reminder-7", "x-apple.systempreferences:com.apple.preference", nullptr, false},
      {"main", "file:///etc/passwd", nullptr, false},
      {"main", "https://zorvi.ai/", "firefox", false},
  };
  for (const auto& c : cases) {
    OrderedJson args{{"url", c.url}};
    if (!c.with.is_null()) args["with"] = c.with;
    auto r = call("plugin:opener|open_url", c.window, local, args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok, c.ok) << c.window << " " << c.url;
  }
}

TEST(LocalOrigin, OnlyTheShellsOwnPagesAreLocal) {
  // Scheme, host and port count together: localhost is local under zorvi-app but not under https,
  // and adding port 8080 makes the same host foreign. Text that is no address, the empty string
  // included, gives false.
  struct Case {
    const char* url;
    bool local;
  };
  for (auto c : std::vector<Case>{{"zorvi-app://localhost/index.html", true},
                                  {"zorvi-app://localhost/", true},
                                  {"zorvi-app://zorvi-ipc.localhost/x", true},
                                  {"zorvi-app://localhost:8080/", false},
                                  {"zorvi-app://evil.example/", false},
                                  {"https://localhost/", false},
                                  {"http://zorvi-app.localhost/index.html", true},
                                  {"https://example.com/", false},
                                  {"not a url", false},
                                  {"", false}}) {
    EXPECT_EQ(is_local_origin(c.url), c.local) << c.url;
  }
}

}  // namespace
}  // namespace zorvi::platform
