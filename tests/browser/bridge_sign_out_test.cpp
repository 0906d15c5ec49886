// A sign-out against a refresh in flight, on a headless application in this process.
#include <gtest/gtest.h>

#include "browser/bridge.h"
#include "fake_tools.h"
#include "platform/headless_fixture.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BridgeSignOut, ARefreshInFlightNeverRestartsTheSignedOutKey) {
  // XDG_CONFIG_HOME and HOME point into this folder before the bridge is first called, so its data
  // and the fake tools stay inside the test.
  testsupport::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const auto data = dir / "config/com.kandro.desktop";
  // The fake node sleeps far longer than the test runs, so a dead process below was ended rather
  // than finished by itself.
  testing::FakeTool node(dir / "home/.local/bin/node", "* sleep 60000\n");
  testing::FakeTool agent_browser(dir / "home/.local/bin/agent-browser", "--version exit 0\ninstall exit 0\n");
  // The sleep comes before the files are written and keeps the install open long enough for the
  // sign-out to arrive during it.
  testing::FakeTool npm(dir / "home/.local/bin/npm",
                        "install sleep 1000\n"
                        "install mkdir {prefix}/node_modules/cross-spawn\n"
                        "install write {prefix}/node_modules/@zorvi-ai-global/device-client/package.json "
                        "{\"version\":\"1.0.1\"}\n");
  testing::write_file(data / "bridge-node/node_modules/@zorvi-ai-global/device-client/package.json",
                      "{\"version\":\"1.0.1\"}");
  fs::create_directories(data / "bridge-node/node_modules/cross-spawn");
  // With this marker and the packages in place the first start needs no npm, which the count of
  // one call further down relies on.
  testing::write_file(data / "bridge-node/.zorvi-browser-ready", "");
  auto script = fs::read_symlink("/proc/self/exe").parent_path() / "bridge/browser-device-bridge.mjs";
  if (!fs::exists(script)) testing::write_file(script, "");

  platform::testing::CapturedOutput out;
  auto app = platform::testing::make_headless(platform::AppBuilder{}, out);
  ASSERT_TRUE(testing::run_to_end(start_browser_bridge(*app, "agent", "old-key", false)).has_value());
  ASSERT_TRUE(bridge_is_running());

  // The refresh now has an install to run, and holds the lock through it and the restart.
  fs::remove(data / "bridge-node/.zorvi-browser-ready");
  // The refresh runs on the runtime's own context, which leaves this thread free to sign out
  // meanwhile.
  auto refresh = boost::asio::co_spawn(boost::asio::make_strand(base::Runtime::global().io_context()),
                                       refresh_browser_bridge(*app), boost::asio::use_future);
  // Signing out before npm has begun would test another order of events.
  ASSERT_TRUE(npm.wait_for_calls(1));
  ASSERT_EQ(npm.call_count(), 1u);
  testing::run_to_end(stop_browser_bridge_for_sign_out());

  // A bounded wait: a stuck refresh fails here instead of blocking in get().
  ASSERT_EQ(refresh.wait_for(10s), std::future_status::ready);
  auto refreshed = refresh.get();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), "You signed out while the browser was starting.");
  EXPECT_FALSE(bridge_is_running());
  // The one call is the first start's. A second would be a bridge restarted with the old key.
  EXPECT_EQ(node.call_count(), 1u);
  EXPECT_TRUE(testing::process_dead(node.calls()[0].pid));

  // A start after the sign-out (a new account's) runs as usual.
  ASSERT_TRUE(testing::run_to_end(start_browser_bridge(*app, "agent-2", "new-key", false)).has_value());
  EXPECT_EQ(bridge_agent_id(), "agent-2");
  testing::run_to_end(stop_browser_bridge());
  EXPECT_FALSE(bridge_is_running());
}

}  // namespace
}  // namespace zorvi::browser
