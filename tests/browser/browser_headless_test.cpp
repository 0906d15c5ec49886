// The agent-browser commands through the whole client (zorvi-desktop --headless), with npm and
// agent-browser played by the fake in ~/.local/bin, which the child PATH includes.
#include <gtest/gtest.h>

#include "app/headless_process.h"
#include "fake_tools.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

TEST(BrowserHeadless, InstallThenRunAgentBrowser) {
  XdgHome home;
  // This fake lies outside ~/.local/bin, so it is reached through the link that the npm fake makes
  // in .bin during the install.
  testing::FakeTool agent_browser(home.root() / "tools/agent-browser",
                                  "--version exit 0\ninstall exit 0\nauth stdin\nopen out opened\n");
  testing::FakeTool npm(home.root() / "home/.local/bin/npm",
                        "install mkdir {prefix}/node_modules/cross-spawn\n"
                        "install write {prefix}/node_modules/@zorvi-ai-global/device-client/package.json "
                        "{\"version\":\"1.0.1\"}\n"
                        "install link " + agent_browser.path().string() + " {prefix}/node_modules/.bin/agent-browser\n");
  HeadlessProcess client(home);

  auto check = client.request({{"invoke", "browser_check"}});
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ((*check)["value"], false);

  auto install = client.request({{"invoke", "browser_install"}});
  ASSERT_TRUE(install.has_value());
  // The id is taken from the reply itself, since the test doesn't choose it. The rest is compared
  // as a whole object, so an extra key fails too.
  EXPECT_EQ(*install, (Json{{"id", (*install)["id"]}, {"ok", true}, {"value", nullptr}}));
  std::vector<Json> progress;
  // Replies have no event key, so the empty default keeps them out of the list.
  for (const auto& line : client.seen())
    if (line.value("event", "") == "browser-setup-progress") progress.push_back(line);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], (Json{{"event", "browser-setup-progress"}, {"target", "*"},
                               {"payload", "Installing browser engine + bridge\xE2\x80\xA6"}}));
  EXPECT_EQ(progress[1]["payload"], "Downloading Chrome\xE2\x80\xA6");
  EXPECT_EQ(progress[2]["payload"], "Ready!");
  ASSERT_EQ(npm.call_count(), 1u);
  // The second argument has the form --prefix=FOLDER. Cutting its first 9 characters turns
  // --prefix=/d/bridge-node into /d/bridge-node.
  auto prefix = npm.calls()[0].args().at(1).substr(std::string("--prefix=").size());
  EXPECT_EQ(fs::path(prefix).filename(), "bridge-node");

  EXPECT_EQ((*client.request({{"invoke", "browser_check"}}))["value"], true);
  // A second install answers ok without running npm again.
  auto again = client.request({{"invoke", "browser_install"}});
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ(npm.call_count(), 1u);

  auto saved = client.request({{"invoke", "browser_vault_save"},
                               {"args", {{"name", "N"}, {"url", "U"}, {"username", "M"}, {"password", "p@ss w0rd"}}}});
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  auto run = client.request({{"invoke", "browser_run"}, {"args", {{"args", {"open", "x"}}}}});
  EXPECT_EQ((*run)["value"], "opened");

  auto runs = agent_browser.calls();
  // Guards the subtraction below, which would wrap round on an unsigned size under 2.
  ASSERT_GE(runs.size(), 2u);
  // Counted from the end because the install has already made calls of its own: the last run is
  // the open, the one before it the vault save.
  const auto& save_run = runs[runs.size() - 2];
  EXPECT_EQ(save_run.input, "p@ss w0rd");
  EXPECT_EQ(save_run.env_value("ZORVI_BROWSER_OWNER"), "zorvi-desktop");
  EXPECT_EQ(fs::path(*save_run.env_value("AGENT_BROWSER_SOCKET_DIR")), fs::path(prefix).parent_path() / "agent-browser-run");
  // Nothing of the client's own standard input reaches a child.
  EXPECT_EQ(runs.back().input, std::nullopt);

  auto set = client.request({{"invoke", "browser_settings_set"}, {"args", {{"settings", {{"headless", true}}}}}});
  EXPECT_EQ((*set)["ok"], true);
  auto got = client.request({{"invoke", "browser_settings_get"}});
  // Only headless was sent. The two other settings come back as empty strings, not as missing
  // keys.
  EXPECT_EQ((*got)["value"], (Json{{"headless", true}, {"profile", ""}, {"profileConsentAt", ""}}));
  auto id = client.request({{"invoke", "browser_device_id"}});
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ((*id)["value"].get<std::string>().rfind("desktop-browser:", 0), 0u);
  // Asking again must give the same id, not a new one.
  EXPECT_EQ((*client.request({{"invoke", "browser_device_id"}}))["value"], (*id)["value"]);

  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::browser

namespace zorvi::browser {
namespace {

// An install that hangs in npm ends with the client: at a normal exit and when it is killed.
TEST(BrowserHeadless, ChildrenEndWithTheClient) {
  for (bool kill_client : {false, true}) {
    SCOPED_TRACE(kill_client ? "client killed" : "client quits");
    XdgHome home;
    testing::FakeTool npm(home.root() / "home/.local/bin/npm", "install sleep 60000\n");
    HeadlessProcess client(home);
    // Sent without waiting for an answer, as none comes while npm sleeps.
    client.send({{"id", 1}, {"invoke", "browser_install"}});
    ASSERT_TRUE(npm.wait_for_calls(1));
    ASSERT_EQ(npm.call_count(), 1u);
    // The pid is noted while npm still runs, so its death can be checked once the client has gone.
    int npm_pid = npm.calls()[0].pid;
    if (kill_client) {
      ::kill(client.pid(), SIGKILL);
    } else {
      // The quit arrives with the install still unanswered.
      client.send({{"id", 2}, {"quit", true}});
    }
    // The exit code is not checked here, because a killed client has no normal one.
    client.finish();
    EXPECT_TRUE(testing::process_dead(npm_pid));
  }
}

}  // namespace
}  // namespace zorvi::browser
