/*
 * Checks how the shell starts and stops around its event loop. The builder made from the module
 * table is compared with what a started application reports, so a service lost or reordered on the
 * way shows up. The application context is built on a separate thread, and a thread that cannot
 * start, returns an error or throws must end the process with code 101. Exit hooks are then driven
 * through a run of the loop, with file-level variables recording their order.
 */
#include <gtest/gtest.h>

#include <array>

#include "app/modules.h"
#include <pthread.h>

#include <cstring>
#include <stdexcept>

#include "fake_shell_app.h"
#include "shell/run.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::ShellHarness;

TEST(StartUpTest, ServicesAreRegisteredInTheTablesOrderWithTheFourHooks) {
  platform::AppBuilder builder = make_app_builder(app::modules());
  std::vector<std::string> names;
  for (const auto& s : builder.services) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "notification", "deep-link", "opener", "updater",
                                              "process", "fs", "dialog", "autostart", "clipboard-manager",
                                              "global-shortcut"}));
  EXPECT_TRUE(builder.setup);
  EXPECT_TRUE(builder.dispatch);
  EXPECT_TRUE(builder.on_page_load);
  EXPECT_TRUE(builder.on_window_event);
  EXPECT_TRUE(builder.on_second_instance);
  EXPECT_TRUE(builder.on_shortcut);
  EXPECT_EQ(builder.page_scripts.size(), 2u);

  ShellHarness shell;
  // Comparing with the names taken from the builder shows that the running application registers
  // the same services in the same order.
  EXPECT_EQ(shell.app().registered_services(), names);
}

TEST(StartUpTest, TheContextIsBuiltOnANamedThreadWithAnEightMebibyteStack) {
  // Both are filled in by the body on the new thread and read after the call has handed back that
  // thread's result.
  std::size_t stack = 0;
  std::string name;
  context::AppContext built = build_context_on_thread([&]() -> std::expected<context::AppContext, std::string> {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is the one really in force. If
    // the query fails, stack stays 0 and the check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return context::build_app_context(assets::frontend());
  });
  // At least, not exactly, since the system may round a stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, kContextThreadName);
  EXPECT_EQ(built.config.identifier, "com.kandro.desktop");
}

TEST(StartUpFatalTest, AThreadThatCannotBeCreatedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This body is not meant to run. The expected message says 8MiB although the call asks for 2^52
  // bytes, so its wording does not follow the argument.
  auto body = []() -> std::expected<context::AppContext, std::string> { return std::unexpected("unused"); };
  // More stack than any address space holds.
  EXPECT_EXIT(build_context_on_thread(body, std::size_t(1) << 52), ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack: ");
}

TEST(StartUpFatalTest, AContextThreadThatFailsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = []() -> std::expected<context::AppContext, std::string> { return std::unexpected("bad version"); };
  EXPECT_EXIT(build_context_on_thread(failing), ::testing::ExitedWithCode(101),
              "failed to create the generated application context: bad version");
  // A thrown exception has to end like a returned error, with its text as the cause. Left to
  // escape the thread function, it would call std::terminate and the exit code would not be 101.
  auto throwing = []() -> std::expected<context::AppContext, std::string> { throw std::runtime_error("boom"); };
  EXPECT_EXIT(build_context_on_thread(throwing), ::testing::ExitedWithCode(101),
              "failed to create the generated application context: boom");
}

// These live outside the test because the hooks in the constexpr table have no captures and so
// cannot reach its local variables.
int g_shutdowns = 0;
std::vector<std::string> g_exit_order;

TEST(RunEventTest, ModuleExitHooksRunForTheExitRequestAndAgainForTheExitInReverseOrder) {
  ShellHarness shell({.run_setup = false});
  std::vector<platform::RunEvent> seen;
  int& shutdowns = g_shutdowns;
  shutdowns = 0;
  g_exit_order.clear();
  static constexpr std::array kExiting{
      platform::Module{"first", {}, {.exit = [](platform::App&) { g_exit_order.push_back("first"); }}},
      platform::Module{"second", {}, {.exit = [](platform::App&) {
                                        g_exit_order.push_back("second");
                                        ++g_shutdowns;
                                      }}},
  };
  auto hook = make_run_event_hook(kExiting);
  // Exit is requested before the loop starts, so the run goes through its events and returns by
  // itself.
  shell.app().exit(0);
  int code = shell.app().run(
      [&](platform::App& app, platform::RunEvent event) {
        seen.push_back(event);
        int before = shutdowns;
        hook(app, event);
        // Only the second module counts: Ready adds nothing, ExitRequested and Exit add one each,
        // which makes the total of 2 below.
        EXPECT_EQ(shutdowns, before + (event == platform::RunEvent::Ready ? 0 : 1));
      },
      false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<platform::RunEvent>{platform::RunEvent::Ready, platform::RunEvent::ExitRequested,
                                                   platform::RunEvent::Exit}));
  EXPECT_EQ(shutdowns, 2);
  EXPECT_EQ(g_exit_order, (std::vector<std::string>{"second", "first", "second", "first"}));
}

}  // namespace
}  // namespace zorvi::shell
