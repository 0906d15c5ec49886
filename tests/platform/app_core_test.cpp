// What both backends share through the application core: the guarded channel, nesting limits,
// exit once, the last window's close, windows refused once the exit has begun, setup's fatal
// exit, and deep links of schemes registered at run time.
#include <gtest/gtest.h>

#include <stdexcept>

#include "headless_fixture.h"
#include "platform/app_core.h"
#include "platform/frontend_address.h"
#include "platform/json_depth.h"

namespace zorvi::platform {
namespace {

using testing::CapturedOutput;
using testing::make_headless;

// A value nested `depth` containers deep, built without recursion.
OrderedJson nested(std::size_t depth) {
  // The root already counts as one container, so the loop starts at 1 and adds depth - 1 arrays:
  // nested(3) gives [[[]]]. A depth of 0 gives the same single empty array as 1.
  OrderedJson root = OrderedJson::array();
  OrderedJson* inner = &root;
  for (std::size_t i = 1; i < depth; ++i) {
    inner->push_back(OrderedJson::array());
    // The pointer stays valid because an array gets its one element and is not grown again once
    // the pointer has moved into that element.
    inner = &inner->back();
  }
  return root;
}

class AppCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder builder;
    // Returning false leaves a name unhandled. The two throwing names leave before any reply is
    // made, so the answer their callers see has to come from the channel.
    builder.dispatch = [](App&, CommandRequest& req) {
      if (req.name == "throws") throw std::runtime_error("boom");
      // An int does not derive from std::exception, so a catch of that type alone would let it
      // through.
      if (req.name == "throws_anything") throw 42;
      if (req.name != "greet") return false;
      req.reply.resolve("hello");
      return true;
    };
    app = make_headless(std::move(builder), out);
    add("main");
  }
  // ASSERT_TRUE returns from this helper alone; a test that calls it carries on after the recorded
  // failure.
  void add(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    ASSERT_TRUE(app->create_window(window_spec).has_value());
  }

  // Collects each reply instead of keeping the last one, so a test can tell no answer, one answer
  // and a double answer apart. The callback refers to the local vector, so replies have to arrive
  // before drain returns.
  std::vector<Reply> call(const std::string& name, CommandBody body = OrderedJson::object()) {
    IncomingCall c;
    c.name = name;
    c.body = std::move(body);
    c.caller = Caller{"main", "main", std::string(kAppOrigin) + "/index.html"};
    std::vector<Reply> replies;
    app->channel().handle(std::move(c), [&](Reply r) { replies.push_back(std::move(r)); });
    app->drain();
    return replies;
  }
  static std::string text(const Reply& r) { return std::get<OrderedJson>(r.value).get<std::string>(); }

  // Declared before the app so that it is destroyed after it: members go in reverse order, and the
  // app was built with a reference to this object.
  CapturedOutput out;
  std::shared_ptr<headless::HeadlessApp> app;
};

TEST_F(AppCoreTest, AHandlerThatThrowsIsAnsweredOnceAndTheChannelGoesOn) {
  struct Case {
    std::string name, error;
  };
  // A standard exception is answered with its what() text, while a thrown value without one gets a
  // fixed sentence.
  for (const auto& c : {Case{"throws", "boom"}, Case{"throws_anything", "the command failed"}}) {
    SCOPED_TRACE(c.name);
    auto replies = call(c.name);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(text(replies[0]), c.error);
    auto next = call("greet");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::get<OrderedJson>(next[0].value), "hello");
  }
}

TEST_F(AppCoreTest, BodiesNestedPastTheLimitAreRefusedBeforeAnyoneReadsThem) {
  struct Case {
    std::string name;
    std::size_t depth;
    bool refused;
  };
  // The last two rows sit on either side of the limit, and 80,000 levels lie far beyond it. The
  // emit row shows that a built-in command is guarded just as the application's own handler is.
  const std::vector<Case> cases = {
      {"greet", 80'000, true},
      {"plugin:event|emit", 80'000, true},
      {"greet", base::kMaxJsonDepth + 1, true},
      {"greet", base::kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.depth));
    // The deep value goes in last: growing an object copies the members it holds.
    OrderedJson body = OrderedJson::object();
    body["event"] = "x";
    body["payload"] = nested(c.depth - 1);  // the object itself is one level
    // Moving hands the deep tree over whole; a copy would have to walk down through its levels.
    auto replies = call(c.name, std::move(body));
    ASSERT_EQ(replies.size(), 1u);
    if (c.refused) {
      EXPECT_EQ(text(replies[0]), kNestedTooDeep);
    } else {
      EXPECT_TRUE(replies[0].ok);
    }
  }
  EXPECT_FALSE(nested_deeper_than(nested(base::kMaxJsonDepth)));
  EXPECT_TRUE(nested_deeper_than(nested(base::kMaxJsonDepth + 1)));
}

TEST_F(AppCoreTest, TheFirstExitWinsAndWindowsAreRefusedOnceItHasBegun) {
  app->exit(3);
  // Both requests are made before the queue is drained, so the second meets an exit that is
  // pending but not yet begun. The code stays 3.
  app->exit(4);
  // Until the main thread takes the exit up, the application still runs.
  add("launcher");
  app->drain();
  EXPECT_EQ(app->exit_code(), 3);
  WindowSpec late;
  late.label = "late";
  auto made = app->create_window(late);
  // This has to be an ASSERT, since reading error() of a result that holds a value is undefined.
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), kLoopEnded);
  EXPECT_FALSE(app->run_on_main_thread([] {}));
}

TEST_F(AppCoreTest, WindowLabelsAreUniqueAndNeeded) {
  WindowSpec again;
  again.label = "main";
  EXPECT_EQ(app->create_window(again).error(), "a window labelled `main` already exists");
  EXPECT_EQ(app->create_window(WindowSpec{}).error(), kWindowNeedsLabel);
}

TEST_F(AppCoreTest, ClosingTheLastWindowExits) {
  add("launcher");
  ASSERT_TRUE(app->get_window("launcher")->destroy());
  app->drain();
  EXPECT_TRUE(app->run_on_main_thread([] {}));  // one window is left
  app->drain();
  ASSERT_TRUE(app->get_window("main")->destroy());
  app->drain();
  // The refused task is what shows that the run has ended. The exit code below could not show it
  // alone, because 0 is also what an app reports before any exit.
  EXPECT_FALSE(app->run_on_main_thread([] {}));
  EXPECT_EQ(app->exit_code(), 0);
}

TEST(AppCoreSetupTest, AFailedSetupEndsTheRunWithCode101AndNoRunEvents) {
  CapturedOutput out;
  AppBuilder builder;
  // The error text returned here comes back on stderr behind a fixed prefix, and the run gives the
  // setup failure code without telling the callback anything.
  builder.setup = [](App&) -> std::expected<void, std::string> { return std::unexpected("no folder"); };
  auto app = make_headless(std::move(builder), out);
  std::vector<RunEvent> seen;
  ::testing::internal::CaptureStderr();
  int code = app->run([&](App&, RunEvent e) { seen.push_back(e); }, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kSetupFailedCode);
  EXPECT_EQ(err, "Failed to setup app: no folder\n");
  EXPECT_TRUE(seen.empty());
}

TEST(AppCoreSetupTest, RunEventsArriveReadyThenExitRequestedThenExit) {
  CapturedOutput out;
  AppBuilder builder;
  builder.setup = [](App& app) -> std::expected<void, std::string> {
    // The exit is asked for during setup, before the run has announced anything, yet Ready still
    // comes first and the code 7 is what run returns.
    app.exit(7);
    return {};
  };
  auto app = make_headless(std::move(builder), out);
  std::vector<RunEvent> seen;
  int code = app->run([&](App&, RunEvent e) { seen.push_back(e); }, false);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(seen, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST_F(AppCoreTest, ALinkOfASchemeRegisteredAtRunTimeIsTakenFromASecondLaunch) {
  auto* links = app->services().deep_link;
  std::vector<OrderedJson> heard;
  app->listen("deep-link://new-url", [&](const OrderedJson& p) { heard.push_back(p); });
  links->handle_cli_arguments({"/usr/bin/zorvi-desktop", "other://x"});
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(links->register_scheme("other").has_value());
  // The same arguments as before are now accepted. One announcement in total means that
  // registering the scheme did not replay the link ignored earlier.
  links->handle_cli_arguments({"/usr/bin/zorvi-desktop", "other://x"});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], OrderedJson::array({"other://x"}));
  EXPECT_EQ(links->get_current().value(), std::vector<std::string>{"other://x"});
}

}  // namespace
}  // namespace zorvi::platform

namespace zorvi::platform {
namespace {

// A second launch's link is kept and announced in its parsed form, however it was typed.
TEST_F(AppCoreTest, ASecondLaunchLinkIsKeptAndAnnouncedAsParsed) {
  auto* links = app->services().deep_link;
  std::vector<OrderedJson> heard;
  app->listen("deep-link://new-url", [&](const OrderedJson& p) { heard.push_back(p); });
  // The scheme is typed in capitals and comes out in lower case, with the rest unchanged. No
  // registration is needed here, so this scheme is known from the start.
  links->handle_cli_arguments({"/usr/bin/zorvi-desktop", "ZORVI://app/up"});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], OrderedJson::array({"zorvi://app/up"}));
  EXPECT_EQ(links->get_current().value(), std::vector<std::string>{"zorvi://app/up"});
}

}  // namespace
}  // namespace zorvi::platform
