#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "fake_shell_app.h"
#include "files/file_access_state.h"
#include "files/module.h"
#include "frontdata/inactive_store.h"
#include "frontdata/module.h"
#include "shell/focus.h"

namespace zorvi::shell {
namespace {

using testing::ShellHarness;

class FocusTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  bool on_top() { return shell.window("main")["always_on_top"].get<bool>(); }
  std::size_t on_top_calls() {
    auto main = std::static_pointer_cast<platform::headless::HeadlessWindow>(shell.app().get_window("main"));
    return main->times_asked("set_always_on_top");
  }
};

TEST_F(FocusTest, WithoutAMainWindowNothingHappens) {
  ShellHarness bare({.run_setup = false});
  std::uint64_t before = focus_generation();
  focus_main_window(bare.app());
  EXPECT_EQ(focus_generation(), before);
  EXPECT_EQ(bare.settles.pending(), 0u);
}

TEST_F(FocusTest, AMinimizedHiddenWindowComesBackOnTopThenSettles) {
  auto main = shell.app().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());
  std::uint64_t before = focus_generation();

  focus_main_window(shell.app());
  EXPECT_EQ(focus_generation(), before + 1);
  auto w = shell.window("main");
  EXPECT_TRUE(w["visible"].get<bool>());
  EXPECT_FALSE(w["minimized"].get<bool>());
  EXPECT_TRUE(w["focused"].get<bool>());
  EXPECT_TRUE(w["always_on_top"].get<bool>());

  ASSERT_EQ(shell.settles.pending(), 1u);
  shell.settles.clock.advance(kFocusSettleDelay - std::chrono::milliseconds(1));
  shell.app().drain();
  EXPECT_TRUE(on_top());
  shell.settles.clock.advance(std::chrono::milliseconds(1));
  shell.app().drain();
  EXPECT_FALSE(on_top());
  EXPECT_EQ(shell.settles.pending(), 0u);
}

TEST_F(FocusTest, OverlappingRequestsLowerOnceAfterTheLatest) {
  std::size_t calls_before = on_top_calls();
  focus_main_window(shell.app());
  shell.app().drain();
  shell.settles.clock.advance(std::chrono::milliseconds(100));
  focus_main_window(shell.app());
  shell.app().drain();
  ASSERT_EQ(shell.settles.pending(), 2u);

  // The first settle comes due 200 ms after the first request: a newer one exists, so it leaves
  // the window on top.
  shell.settles.clock.advance(std::chrono::milliseconds(100));
  shell.app().drain();
  EXPECT_TRUE(on_top());
  ASSERT_EQ(shell.settles.pending(), 1u);

  shell.settles.clock.advance(std::chrono::milliseconds(100));
  shell.app().drain();
  EXPECT_FALSE(on_top());
  // One raise per request, and a single lowering.
  EXPECT_EQ(on_top_calls() - calls_before, 2u + 1u);
}

TEST_F(FocusTest, ASettleThatCannotStartLowersAtOnce) {
  // A runtime that has stopped sets no timer.
  base::Runtime stopped(base::Runtime::Options{.workers = 1});
  stopped.shutdown();
  auto previous = set_focus_settle_environment(FocusSettleEnvironment{.runtime = &stopped});
  focus_main_window(shell.app());
  shell.app().drain();
  set_focus_settle_environment(previous);
  auto w = shell.window("main");
  EXPECT_TRUE(w["visible"].get<bool>());
  EXPECT_TRUE(w["focused"].get<bool>());
  EXPECT_FALSE(w["always_on_top"].get<bool>());
}

TEST_F(FocusTest, AWindowDestroyedBeforeItsSettleFailsQuietly) {
  focus_main_window(shell.app());
  ASSERT_TRUE(shell.app().get_window("main")->destroy());
  shell.app().drain();
  shell.settles.run_all();
  shell.app().drain();
  EXPECT_EQ(shell.settles.pending(), 0u);
}

// The accounts subsystem reaches the focus through the platform's window service, which the
// shell's builder provides.
TEST_F(FocusTest, TheWindowServiceIsTheShellsFocus) {
  auto* windows = shell.app().services().windows;
  ASSERT_NE(windows, nullptr);
  auto main = shell.app().get_window("main");
  ASSERT_TRUE(main->minimize());
  std::uint64_t before = focus_generation();
  windows->focus_main_window();
  EXPECT_EQ(focus_generation(), before + 1);
  EXPECT_FALSE(shell.window("main")["minimized"].get<bool>());
  EXPECT_EQ(shell.settles.pending(), 1u);
}

// What the file-access and spill states hold, to see what a release took away.
struct Holdings {
  std::shared_ptr<files::FileAccessState> files;
  std::shared_ptr<frontdata::InactiveStore> spill;
  std::shared_ptr<std::atomic<bool>> watch_cancelled = std::make_shared<std::atomic<bool>>(false);
  files::WatchToken watch;
  files::WatchRegistration registration;

  explicit Holdings(platform::App& app)
      : files(app.state().try_get<files::FileAccessState>()), spill(app.state().try_get<frontdata::InactiveStore>()) {
    watch.on_cancel([flag = watch_cancelled] { *flag = true; });
    registration = std::move(*files->watches().register_watch("w1", watch));
    for (const char* label : {"main", "launcher"}) {
      auto generation = *files->exports()->generation(label);
      auto handle =
          files->exports()->add(label, generation, std::make_shared<files::FileExport>(files::UniqueFd(), "", ""));
      handles[std::string("e-") + label] = {label, **handle};
    }
  }
  // Exports by test name ("e-main"): owner label and handle.
  std::map<std::string, std::pair<std::string, std::string>> handles;
  bool has_export(const std::string& name) {
    const auto& [label, handle] = handles.at(name);
    return files->exports()->find(handle, label).has_value();
  }
  std::uint64_t spill_generation() { return spill->generation()->load(); }
};

TEST_F(FocusTest, ReleasingAWindowTakesOnlyWhatIsItsOwn) {
  struct Case {
    const char* label;
    bool cancels_watches;
    bool bumps_spill;
    bool drops_main_export;
    bool drops_launcher_export;
  };
  const Case cases[] = {
      {"main", true, true, true, false},
      {"launcher", false, false, false, true},
      {"MAIN", false, false, false, false},
  };
  for (const auto& c : cases) {
    ShellHarness fresh;
    Holdings held(fresh.app());
    std::uint64_t generation = held.spill_generation();
    release_window(fresh.app(), app::modules().window_released, c.label);
    EXPECT_EQ(held.watch_cancelled->load(), c.cancels_watches) << c.label;
    EXPECT_EQ(held.spill_generation(), generation + (c.bumps_spill ? 1 : 0)) << c.label;
    EXPECT_EQ(!held.has_export("e-main"), c.drops_main_export) << c.label;
    EXPECT_EQ(!held.has_export("e-launcher"), c.drops_launcher_export) << c.label;
  }
}

TEST_F(FocusTest, PageLoadsReleaseWhenTheyStartAndWindowsWhenDestroyed) {
  // Created first: creating a window starts its page load, which releases its label.
  auto launcher = shell.app().create_window(platform::WindowSpec{.label = "launcher"});
  ASSERT_TRUE(launcher);
  Holdings held(shell.app());
  shell.request(platform::OrderedJson{{"page_load", "finished"}, {"window", "main"}});
  EXPECT_TRUE(held.has_export("e-main"));
  EXPECT_FALSE(held.watch_cancelled->load());

  shell.request(platform::OrderedJson{{"page_load", "started"}, {"window", "main"}});
  EXPECT_FALSE(held.has_export("e-main"));
  EXPECT_TRUE(held.watch_cancelled->load());

  // A destroyed window releases its own exports through the window-event hook.
  ASSERT_TRUE(held.has_export("e-launcher"));
  ASSERT_TRUE((*launcher)->destroy());
  EXPECT_FALSE(held.has_export("e-launcher"));
}

// A page's spill sessions are invalidated before its file access is cleaned up, by the hook list's
// own order and not by where the modules happen to stand.
TEST(FocusReleaseTest, FrontEndDataLetsGoBeforeFileAccess) {
  const auto& set = app::modules();
  ASSERT_EQ(set.window_released.size(), 2u);
  EXPECT_EQ(set.window_released[0], frontdata::kModule.hooks.window_released);
  EXPECT_EQ(set.window_released[1], files::kModule.hooks.window_released);
  // And no module's clean-up is left out or run twice.
  for (const auto& module : set.modules) {
    if (!module.hooks.window_released) continue;
    SCOPED_TRACE(module.name);
    EXPECT_EQ(std::count(set.window_released.begin(), set.window_released.end(), module.hooks.window_released), 1);
  }
}

TEST(FocusReleaseTest, BeforeTheStatesExistNothingIsReleased) {
  ShellHarness bare({.run_setup = false});
  release_window(bare.app(), app::modules().window_released, "main");  // no state registered: must simply return
  SUCCEED();
}

}  // namespace
}  // namespace zorvi::shell
