// Events to the pages: the name check and who receives what.
#include <gtest/gtest.h>

#include <set>

#include "fake_app.h"
#include "platform/events.h"

namespace zorvi::shell {
namespace {

using namespace ::zorvi::platform;

using platform::OrderedJson;
using testing::FakeApp;

// Sends events through a FakeApp and checks who gets them. page_listens subscribes a window label
// to a name, emit_event goes to every listening window, emit_event_to goes to one label, and
// deliveries collects the results in one growing list. A name that fails the character check comes
// back as an error and must not reach the app at all.
TEST(Events, BadNamesAreRefusedAndNothingIsSent) {
  auto app = FakeApp::make();
  // Gives one of the bad names a listener, so that an empty delivery list is not simply due to
  // nobody listening.
  app->page_listens("main", "a b");
  for (std::string name : {"a b", "tasks.changed", "open-app!", "caf\xc3\xa9", "x\ny", "tray://action?", "*"}) {
    SCOPED_TRACE(name);
    auto to_all = emit_event(*app, name, nullptr);
    ASSERT_FALSE(to_all.has_value());
    EXPECT_EQ(to_all.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name);
    EXPECT_FALSE(emit_event_to(*app, "main", name, nullptr).has_value());
  }
  EXPECT_EQ(app->emit_count(), 0);
  EXPECT_TRUE(app->deliveries().empty());
}

TEST(Events, TheApplicationsOwnNamesPass) {
  for (const char* name : {"deep-link://new-url", "magic-link-token", "open-app", "external-link-failed",
                           "tray://action", "launcher-prompt", "launcher-shown", "tasks:changed", "tasks:completed",
                           "browser-bridge-log", "browser-setup-progress", "meeting-capture://level",
                           "release-channel://download-progress", "Snake_Case_09"})
    EXPECT_TRUE(is_valid_event_name(name)) << name;
}

TEST(Events, EmitReachesEveryWindowAndEmitToOnlyTheTarget) {
  auto app = FakeApp::make();
  app->page_listens("main", "open-app");
  app->page_listens("launcher", "open-app");
  app->page_listens("launcher", "tasks:changed");
  app->page_listens("main", "tasks:changed");

  // The launcher listens for open-app too, so a single delivery shows that the label, not the
  // subscription, decides.
  ASSERT_TRUE(emit_event_to(*app, "main", "open-app", OrderedJson("/apps/x")).has_value());
  auto targeted = app->deliveries();
  ASSERT_EQ(targeted.size(), 1u);
  EXPECT_EQ(targeted[0].webview_label, "main");
  EXPECT_EQ(targeted[0].payload, "/apps/x");

  ASSERT_TRUE(emit_event(*app, "tasks:changed", nullptr).has_value());
  auto all = app->deliveries();
  // Deliveries add up over the test: one targeted plus two from the broadcast makes three, so the
  // new ones are at 1 and 2. The set leaves their order open.
  ASSERT_EQ(all.size(), 3u);
  std::set<std::string> labels = {all[1].webview_label, all[2].webview_label};
  EXPECT_EQ(labels, (std::set<std::string>{"main", "launcher"}));
}

TEST(Events, NativeListenersHearTheEventWithItsPayload) {
  auto app = FakeApp::make();
  OrderedJson heard;
  app->listen("release-channel://download-progress", [&](const OrderedJson& payload) { heard = payload; });
  ASSERT_TRUE(emit_event(*app, "release-channel://download-progress", OrderedJson{{"id", "r"}, {"downloaded", 10}}).has_value());
  // Compared straight after the emit with no wait, so the listener has to run before emit_event
  // returns.
  EXPECT_EQ(heard, (OrderedJson{{"id", "r"}, {"downloaded", 10}}));
}

}  // namespace
}  // namespace zorvi::shell
