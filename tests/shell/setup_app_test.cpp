/*
 * Checks the setup step that turns a configured application into a running one: the window fitted
 * to its monitor, the states registered in a set order, and then the login entry, shortcuts, tray
 * and link scheme. Most tests prepare a headless application through the harness options, let the
 * harness run setup while it is constructed, and read the result from windows, states and printed
 * lines. Others make a step fail, to tell failures that setup survives from those that stop it.
 * The fatal cases wrap the headless application in one whose folders do not resolve.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <typeindex>

#include "accounts/accounts_state.h"
#include "accounts/sign_out.h"
#include "app/modules.h"
#include "fake_shell_app.h"
#include "files/file_access_state.h"
#include "frontdata/inactive_store.h"
#include "meetings/meeting_windows.h"
#include "meetings/keep_awake_state.h"
#include "meetings/meeting_capture_state.h"
#include "releases/release_channel_state.h"
#include "scheduler/active_user_path.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_runner.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"
#include "shell/pending_links.h"
#include "shell/setup.h"

namespace zorvi::shell {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::HarnessOptions;
using testing::ShellHarness;

// Builds a monitor in physical pixels whose full height exceeds its work area by 40. A fit taken
// from the full size by mistake would differ: a work area 1392 high would be treated as 1432.
platform::Monitor work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale) {
  platform::Monitor m;
  m.position = {x, y};
  m.size = {width, height + 40};
  m.work_area_position = {x, y};
  m.work_area_size = {width, height};
  m.scale_factor = scale;
  return m;
}

// Expected sizes and positions are logical, that is physical pixels divided by the scale. For
// 3840x2100 at 1.5 the work area is 2560x1400; the size is capped at 2100x1400 and the remaining
// width is halved, so x = 460 / 2 = 230. The work area's own origin is added after scaling: 3000
// at scale 2 gives 1500 + 230. No fit is returned when the logical area is exactly 1460x800, or
// when either side is zero.
TEST(MainWindowFitTest, NeverLargerThanTheWorkAreaAndCentredInIt) {
  struct Case {
    platform::Monitor monitor;
    std::optional<WindowFit> fit;
  };
  const Case cases[] = {
      {work_area(0, 0, 1920, 1040, 1.0), WindowFit{{1920, 1040}, {0, 0}}},
      {work_area(0, 0, 2560, 1400, 1.0), WindowFit{{2100, 1400}, {230, 0}}},
      {work_area(0, 0, 3840, 2100, 1.5), WindowFit{{2100, 1400}, {230, 0}}},
      {work_area(0, 0, 1366, 728, 1.0), WindowFit{{1366, 728}, {0, 0}}},
      {work_area(1920, 0, 2560, 1392, 1.0), WindowFit{{2100, 1392}, {2150, 0}}},
      {work_area(0, 30, 3000, 2000, 1.0), WindowFit{{2100, 1400}, {450, 330}}},
      {work_area(3000, 300, 5120, 2880, 2.0), WindowFit{{2100, 1400}, {1500 + 230, 150 + 20}}},
      {work_area(0, 0, 1460, 800, 1.0), std::nullopt},
      {work_area(0, 0, 2920, 1600, 2.0), std::nullopt},
      {work_area(0, 0, 0, 800, 1.0), std::nullopt},
      {work_area(0, 0, 1920, 0, 1.0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto fit = main_window_fit(c.monitor);
    // This has to be an assertion that stops the test, because the comparisons below read the
    // expected fit without checking that there is one.
    ASSERT_EQ(fit.has_value(), c.fit.has_value()) << c.monitor.work_area_size.width << "x" << c.monitor.work_area_size.height;
    if (fit) {
      EXPECT_DOUBLE_EQ(fit->size.width, c.fit->size.width);
      EXPECT_DOUBLE_EQ(fit->size.height, c.fit->size.height);
      EXPECT_DOUBLE_EQ(fit->position.x, c.fit->position.x);
      EXPECT_DOUBLE_EQ(fit->position.y, c.fit->position.y);
    }
  }
}

TEST(SetupTest, TheMainWindowIsFittedToItsMonitor) {
  struct Case {
    platform::Monitor monitor;
    Json size, position;
  };
  // In the second case the monitor starts at x = 500 while the window stays at 0, which shows that
  // the position is left alone as well as the size.
  const Case cases[] = {
      {work_area(1920, 0, 2560, 1392, 1.0), Json{{"width", 2100.0}, {"height", 1392.0}}, Json{{"x", 2150.0}, {"y", 0.0}}},
      // Exactly the configured size: size and position stay as created.
      {work_area(500, 0, 1460, 800, 1.0), Json{{"width", 1460.0}, {"height", 800.0}}, Json{{"x", 0.0}, {"y", 0.0}}},
  };
  for (const auto& c : cases) {
    HarnessOptions options;
    // The monitor has to be in place before setup, which is when the window is created and fitted.
    options.before_setup = [&](platform::headless::HeadlessApp& app, const fs::path&) { app.set_monitor(c.monitor); };
    ShellHarness shell(options);
    auto main = shell.window("main");
    EXPECT_EQ(main["size"], c.size);
    EXPECT_EQ(main["position"], c.position);
    EXPECT_EQ(main["url"], "zorvi-app://localhost/index.html");
    EXPECT_EQ(main["title"], "Zorvi Workspace");
    EXPECT_EQ(main["min_size"], Json({{"width", 960.0}, {"height", 640.0}}));
  }
}

TEST(SetupTest, RegistersTheTwelveStatesInOrder) {
  ShellHarness shell;
  ASSERT_TRUE(shell.setup_result());
  // The whole list is compared, so a state that is added, dropped or moved fails here. The first
  // twelve entries are the ones the test's name counts; three more follow from the modules.
  const std::vector<std::type_index> expected = {
      typeid(PendingMagicLink),           typeid(PendingAppLink),
      typeid(releases::ReleaseChannelState), typeid(meetings::MeetingCaptureState),
      typeid(meetings::KeepAwakeState),   typeid(files::FileAccessState),
      typeid(frontdata::InactiveStore),   typeid(scheduler::TaskStore),
      typeid(scheduler::TasksSettingsStore), typeid(scheduler::ActiveUserPath),
      typeid(scheduler::SchedulerWake),   typeid(scheduler::TaskRunner),
      // then the states subsystems keep for themselves, in module order
      typeid(accounts::AccountsState),
      // and those made when the modules start
      typeid(meetings::MeetingWindowsState), typeid(accounts::BrowserBridgeStop),
  };
  EXPECT_EQ(shell.app().state().order(), expected);
  // Both files have to sit directly in the application data folder under these exact names, since
  // a different name would leave previously stored tasks unread.
  EXPECT_EQ(shell.app().state().try_get<scheduler::ActiveUserPath>()->path,
            shell.app_data_dir() / "scheduled-tasks-user.txt");
  EXPECT_EQ(shell.app().state().try_get<scheduler::TaskStore>()->path(), shell.app_data_dir() / "scheduled-tasks.json");
}

// Setup has to apply the stored value in both directions; testing true alone would not show that
// false is respected.
TEST(SetupTest, LaunchAtLoginFollowsTheStoredSettingAtEveryStart) {
  for (bool stored : {true, false}) {
    HarnessOptions options;
    options.before_setup = [&](platform::headless::HeadlessApp&, const fs::path& dir) {
      fs::create_directories(dir / "config" / "com.kandro.desktop");
      // The temporary stream closes at the end of this statement, so the complete file is on disk
      // before setup reads it.
      std::ofstream(dir / "config" / "com.kandro.desktop" / "scheduled-tasks-settings.json")
          << (stored ? R"({"launchAtLogin": true})" : R"({"launchAtLogin": false})");
    };
    ShellHarness shell(options);
    EXPECT_EQ(shell.app().services().autostart->is_enabled(), stored);
  }
  ShellHarness missing;
  EXPECT_EQ(missing.app().services().autostart->is_enabled(), false);
  // A disabled entry alone would also be seen if setup had done nothing. The printed line proves
  // that disabling was actually requested; if there are several such lines, the last one decides.
  bool asked = false;
  for (auto& line : missing.lines())
    if (line.value("service", "") == "autostart") asked = line["enabled"] == false;
  EXPECT_TRUE(asked) << "a missing file still disables the login entry";
}

TEST(SetupTest, TheLaterStepsRunInOrderAfterTheStates) {
  ShellHarness shell;
  std::vector<std::string> seen;
  for (auto& line : shell.lines()) {
    std::string service = line.value("service", "");
    // Other services may print lines in between; they are left out so that only the order of these
    // four is compared.
    if (service == "autostart" || service == "global_shortcut" || service == "tray_menu" || service == "deep_link")
      seen.push_back(service);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"autostart", "global_shortcut", "tray_menu", "deep_link"}));
}

TEST(SetupTest, OnlyTheShellsOwnPagesGetTheMicrophone) {
  ShellHarness shell;
  // The cast reaches the headless webview, where a page's permission request can be played through
  // directly.
  auto main = std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(shell.app().get_window("main"));
  ASSERT_TRUE(main);
  auto& webview = main->webview();
  // Both the kind and the origin have to match. Anything else gets Default rather than a refusal,
  // so the shell makes no decision of its own there.
  EXPECT_EQ(webview.ask({"microphone", "zorvi-app://localhost"}), platform::PermissionDecision::Allow);
  EXPECT_EQ(webview.ask({"microphone", "https://evil.example"}), platform::PermissionDecision::Default);
  EXPECT_EQ(webview.ask({"camera", "zorvi-app://localhost"}), platform::PermissionDecision::Default);
}

TEST(SetupTest, AFailingTrayIsReportedAndSetupGoesOn) {
  HarnessOptions options;
  // The program starts with a link as its argument, so the test can also see that link handling
  // still works after the tray has failed.
  options.args = {"/usr/bin/zorvi-desktop", "zorvi://app/notes"};
  options.before_setup = [](platform::headless::HeadlessApp& app, const fs::path&) {
    app.script().tray_failures.push_back("no tray host");
  };
  ::testing::internal::CaptureStderr();
  // Setup runs inside this constructor, so the capture of the error stream has to begin before it
  // and end after it.
  ShellHarness shell(options);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shell.setup_result());
  EXPECT_NE(err.find("[tray] setup failed (continuing without tray): no tray host\n"), std::string::npos) << err;
  EXPECT_EQ(shell.app().tray().first(), nullptr);
  auto main = std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(shell.app().get_window("main"));
  EXPECT_EQ(main->webview().ask({"microphone", "zorvi-app://localhost"}), platform::PermissionDecision::Allow);
  bool scheme = false;
  for (auto& line : shell.lines())
    if (line.value("service", "") == "deep_link") scheme = line["register"] == "zorvi";
  EXPECT_TRUE(scheme);
  EXPECT_EQ(shell.invoke("take_pending_app_link")["value"], "/apps/notes");
  // Deep links that arrive later are handled too.
  shell.request(Json{{"emit", "deep-link://new-url"}, {"payload", Json::array({"zorvi://app/later"})}});
  EXPECT_EQ(shell.invoke("take_pending_app_link")["value"], "/apps/later");
}

TEST(SetupTest, WithoutAWindowEntrySetupFailsBeforeDoingAnything) {
  HarnessOptions options;
  // Removes the window entries from the configuration before the application is built.
  options.edit_context = [](context::AppContext& c) { c.config.windows.clear(); };
  ShellHarness shell(options);
  ASSERT_FALSE(shell.setup_result());
  EXPECT_EQ(shell.setup_result().error(), "error encountered during setup hook: zorvi.conf.json has no main window");
  // No state, window, tray or output line exists, so the configuration has to be checked ahead of
  // the first registration. Moving the check later would leave a half-built application behind the
  // error.
  EXPECT_TRUE(shell.app().state().order().empty());
  EXPECT_TRUE(shell.app().windows().empty());
  EXPECT_EQ(shell.app().tray().first(), nullptr);
  EXPECT_TRUE(shell.lines().empty());
}

TEST(SetupTest, TheLoopEndsWithExitCode101WhenSetupFails) {
  HarnessOptions options;
  // The harness leaves setup to the loop here, so the same failure has to appear as an exit code
  // and a printed message instead of a returned error.
  options.run_setup = false;
  options.edit_context = [](context::AppContext& c) { c.config.windows.clear(); };
  ShellHarness shell(options);
  ::testing::internal::CaptureStderr();
  int code = shell.app().run(make_run_event_hook({}), false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: zorvi.conf.json has no main window"),
            std::string::npos)
      << err;
}

// The headless application with a path service that cannot resolve some folders.
class FolderlessApp final : public platform::App {
 public:
  // Members are initialised in the order they are declared, so inner_ has to stay first: the other
  // two read from it, and the parameter has already been moved from. The services are a copy with
  // only the path service replaced, which leaves the wrapped application's own set untouched. The
  // copy points into this object, so the object must not be copied or moved.
  FolderlessApp(std::shared_ptr<platform::headless::HeadlessApp> inner, bool data_resolves)
      : inner_(std::move(inner)), paths_(*inner_->services().paths, data_resolves), services_(inner_->services()) {
    services_.paths = &paths_;
  }
  platform::Backend backend() const override { return platform::Backend::Headless; }
  const context::AppContext& context() const override { return inner_->context(); }
  bool run_on_main_thread(std::function<void()> task) override { return inner_->run_on_main_thread(std::move(task)); }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(platform::WindowSpec window_spec) override {
    return inner_->create_window(std::move(window_spec));
  }
  std::shared_ptr<platform::Window> get_window(std::string_view label) const override { return inner_->get_window(label); }
  std::vector<std::shared_ptr<platform::Window>> windows() const override { return inner_->windows(); }
  void emit(const platform::EventTarget& t, std::string_view n, const Json& p) override { inner_->emit(t, n, p); }
  platform::ListenerId listen(std::string n, platform::EventHandler h) override { return inner_->listen(std::move(n), std::move(h)); }
  void unlisten(platform::ListenerId id) override { inner_->unlisten(id); }
  platform::StateRegistry& state() override { return inner_->state(); }
  // Hands out the altered copy. Passing this call on like its neighbours would bring the working
  // folders back and the fatal cases would never occur.
  const platform::Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override { return inner_->registered_services(); }
  void exit(int code) override { inner_->exit(code); }
  void restart() override { inner_->restart(); }

 private:
  class Paths final : public platform::PathService {
    using Result = std::expected<fs::path, std::string>;

   public:
    // The flag affects the application data folder alone; the local data and log folders fail in
    // either case. That selects which missing folder setup meets first.
    Paths(const platform::PathService& real, bool data_resolves) : real_(real), data_resolves_(data_resolves) {}
    Result app_data_dir() const override { return data_resolves_ ? real_.app_data_dir() : std::unexpected("no roaming folder"); }
    Result app_local_data_dir() const override { return std::unexpected("no local folder"); }
    Result app_cache_dir() const override { return real_.app_cache_dir(); }
    Result app_log_dir() const override { return std::unexpected("no local folder"); }
    Result home_dir() const override { return real_.home_dir(); }
    Result resource_dir() const override { return real_.resource_dir(); }
    Result executable_path() const override { return real_.executable_path(); }

   private:
    // Refers to the path service of the wrapped application, which inner_ keeps alive for as long
    // as this object exists.
    const platform::PathService& real_;
    bool data_resolves_;
  };
  std::shared_ptr<platform::headless::HeadlessApp> inner_;
  Paths paths_;
  platform::Services services_;
};

// Runs setup in the death test's child process. If setup returns, the process ends with 0, which
// does not match the expected 101, so a failure that is no longer fatal is caught.
[[noreturn]] void setup_without_folders(bool data_resolves) {
  // The harness must not run setup itself, because it would do so with folders that resolve and
  // register the states before the wrapper is used.
  ShellHarness shell({.run_setup = false});
  auto app = std::make_shared<FolderlessApp>(shell.handle(), data_resolves);
  (void)setup_app(*app, app::modules().modules);
  std::_Exit(0);  // not reached when setup stops the process
}

TEST(SetupFatalTest, UnresolvedFoldersEndTheProcessWith101) {
  // In this style the child runs the test program afresh up to the statement under test, instead
  // of continuing from a fork that may hold locks of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the data folder failing too, its message is the one that ends the process; the next case
  // lets it resolve so that setup gets as far as the local folder.
  EXPECT_EXIT(setup_without_folders(false), ::testing::ExitedWithCode(101), "no app data dir: no roaming folder");
  // The fatal line is the sentence alone, the cause on the diagnostic line before it.
  EXPECT_EXIT(setup_without_folders(true), ::testing::ExitedWithCode(101),
              ::testing::HasSubstr("[frontdata] no local app data dir: no local folder\nno local app data dir\n"));
}

}  // namespace
}  // namespace zorvi::shell
