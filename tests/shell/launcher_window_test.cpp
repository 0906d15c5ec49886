/*
 * Checks where the launcher bar is placed and how it behaves once the hotkey or a command reaches
 * it. Placement is tested as a plain calculation on a monitor, without a window. The other tests
 * press the default hotkey in a headless shell, which creates the bar the first time and toggles
 * its visibility afterwards. A submitted prompt hides the bar, brings the main window forward and
 * travels there as an event.
 */
#include <gtest/gtest.h>

#include "fake_shell_app.h"
#include "shell/launcher_window.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::ShellHarness;

// Sizes are physical pixels. The work area is 40 pixels shorter than the monitor, so a placement
// that used it by mistake would give a different y. Heights below 40 would wrap around, as the
// type is unsigned.
platform::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale, std::int32_t x = 0) {
  platform::Monitor m;
  m.position = {x, 0};
  m.size = {width, height};
  m.work_area_position = {x, 0};
  m.work_area_size = {width, height - 40};
  m.scale_factor = scale;
  return m;
}

// The expected values follow from a bar of 640 by 96: x is half of the free width and y is 0.32 of
// the free height. For 2560 by 1440 at 2.0 the logical size is 1280 by 720, so x = (1280 - 640) /
// 2 = 320 and y = (720 - 96) * 0.32 = 199.68. At 600 by 80 both come out below zero and are raised
// to 0.
TEST(LauncherPlacementTest, NearTheTopOfThePrimaryMonitorInLogicalPixels) {
  struct Case {
    std::optional<platform::Monitor> primary;
    double x, y;
  };
  const Case cases[] = {
      {std::nullopt, 400, 257.28},                   // 1440 by 900 at 1.0
      {monitor(2560, 1440, 2.0), 320, 199.68},
      {monitor(1920, 1080, 1.0), 640, 314.88},
      {monitor(3840, 2160, 1.5), 960, 430.08},
      {monitor(1920, 1080, 1.0, 1920), 640, 314.88},  // the monitor's origin is not added
      {monitor(600, 80, 1.0), 0, 0},                 // never negative
  };
  for (const auto& c : cases) {
    auto p = launcher_position(c.primary);
    EXPECT_NEAR(p.x, c.x, 1e-9);
    EXPECT_NEAR(p.y, c.y, 1e-9);
  }
}

class LauncherTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  // The reply's value is true when the pressed key is registered.
  OrderedJson press() { return shell.request(OrderedJson{{"shortcut", "ctrl+shift+space"}}); }
};

TEST_F(LauncherTest, TheHotkeyCreatesShowsAndHidesTheBar) {
  // Set before the first press, because that press creates and places the bar.
  shell.app().set_monitor(monitor(2560, 1440, 2.0));
  EXPECT_TRUE(shell.window("launcher").is_null());
  shell.mark();
  ASSERT_EQ(press()["value"], true) << "the default hotkey is registered at start-up";

  auto bar = shell.window("launcher");
  ASSERT_FALSE(bar.is_null());
  EXPECT_EQ(bar["url"], "zorvi-app://localhost/launcher.html");
  EXPECT_TRUE(bar["visible"].get<bool>());
  EXPECT_TRUE(bar["focused"].get<bool>());
  EXPECT_TRUE(bar["always_on_top"].get<bool>());
  EXPECT_FALSE(bar["decorations"].get<bool>());
  EXPECT_TRUE(bar["transparent"].get<bool>());
  EXPECT_TRUE(bar["skip_taskbar"].get<bool>());
  EXPECT_EQ(bar["size"], OrderedJson({{"width", 640.0}, {"height", 96.0}}));
  EXPECT_NEAR(bar["position"]["x"].get<double>(), 320, 1e-9);
  EXPECT_NEAR(bar["position"]["y"].get<double>(), 199.68, 1e-9);
  auto shown = shell.events_since_mark(kLauncherShownEvent);
  // Exactly one event, sent to the bar itself; its context is null when the hotkey opened it.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["target"], "launcher");
  EXPECT_EQ(shown[0]["payload"], OrderedJson({{"context", nullptr}}));

  // The press is followed by a release, which must not toggle it back.
  press();
  EXPECT_FALSE(shell.window("launcher")["visible"].get<bool>());
  press();
  EXPECT_TRUE(shell.window("launcher")["visible"].get<bool>());

  shell.request(OrderedJson{{"window_event", "focus_lost"}, {"window", "launcher"}});
  EXPECT_FALSE(shell.window("launcher")["visible"].get<bool>());
  // The two windows are main and the hidden bar.
  EXPECT_EQ(shell.app().windows().size(), 2u) << "the bar is kept, not recreated";
}

TEST_F(LauncherTest, ASubmittedPromptGoesToTheMainWindow) {
  press();
  // Hides main first, so its being visible later proves that the submit brought it back.
  shell.request(OrderedJson{{"window_event", "close_requested"}, {"window", "main"}});
  // The counter is not tied to this shell and may already be above zero, so the test compares the
  // difference.
  std::uint64_t before = focus_generation();
  shell.mark();
  auto reply = shell.invoke("launcher_submit", OrderedJson{{"prompt", "write a haiku"}}, "launcher");
  EXPECT_EQ(reply["value"], nullptr);
  EXPECT_FALSE(shell.window("launcher")["visible"].get<bool>());
  EXPECT_TRUE(shell.window("main")["visible"].get<bool>());
  EXPECT_EQ(focus_generation(), before + 1);
  auto prompts = shell.events_since_mark(kLauncherPromptEvent);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["target"], "main");
  // Compared as text to pin the order of the keys too, and to show that a context left out is sent
  // as null.
  EXPECT_EQ(prompts[0]["payload"].dump(), R"({"prompt":"write a haiku","context":null})");

  shell.mark();
  shell.invoke("launcher_submit", OrderedJson{{"prompt", "p"}, {"context", "selection"}});
  EXPECT_EQ(shell.events_since_mark(kLauncherPromptEvent)[0]["payload"], OrderedJson({{"prompt", "p"}, {"context", "selection"}}));

  auto missing = shell.invoke("launcher_submit", OrderedJson::object());
  EXPECT_EQ(missing["error"],
            "invalid args `prompt` for command `launcher_submit`: command launcher_submit missing required key prompt");
}

TEST_F(LauncherTest, HideAndTheFixedAnswers) {
  EXPECT_EQ(shell.invoke("launcher_hide")["value"], nullptr);  // no bar yet: nothing to hide
  press();
  EXPECT_EQ(shell.invoke("launcher_hide")["value"], nullptr);
  EXPECT_FALSE(shell.window("launcher")["visible"].get<bool>());
  EXPECT_EQ(shell.invoke("launcher_shortcut_default")["value"], "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(shell.invoke("launcher_shortcut_get")["value"], "CmdOrCtrl+Shift+Space");
}

}  // namespace
}  // namespace zorvi::shell
