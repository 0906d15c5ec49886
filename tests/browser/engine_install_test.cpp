/*
 * Tests the installation of the browser engine with real child processes, but with scripted fakes
 * in place of node and agent-browser. An install probes what is there, runs npm to fill the prefix
 * folder, then has agent-browser download the browser, and reports each stage through a callback.
 * The fakes record their calls, so the tests can check arguments, environment and the number of
 * runs. Failures, time limits and two installs at once are covered, as are the separate version
 * checks for agent-browser and npm.
 */
#include "browser/engine_install.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "browser/build_settings.h"
#include "fake_tools.h"
#include "platform/linux/child_process.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTool;
using testing::run_to_end;
using testing::write_file;

// The escaped bytes are one UTF-8 ellipsis; the events are compared byte for byte.
constexpr std::string_view kInstalling = "Installing browser engine + bridge\xE2\x80\xA6";
constexpr std::string_view kDownloading = "Downloading Chrome\xE2\x80\xA6";

// The bundled node plays npm: an install puts the three packages and the launcher in place.
class EngineInstall : public ::testing::Test {
 protected:
  // Both fakes live below dir, so dir has to be declared before them. Each script line gives an
  // argument and what the fake does when called with it.
  EngineInstall()
      : agent_browser(dir / "tools/agent-browser", "--version exit 0\ninstall exit 0\n"),
        node(dir / "res/node-runtime/bin/node") {
    // The bundled npm is taken only if its script exists beside node. The content doesn't matter,
    // as the fake node never runs it.
    write_file(dir / "res/node-runtime/lib/node_modules/npm/bin/npm-cli.js", "");
    node.behave(npm_installs());
  }

  // The lines in extra go first, so a test can delay npm before it puts anything in place. The
  // launcher is a link to the agent_browser fake, so runs through the prefix show up in that
  // fake's calls.
  std::string npm_installs(const std::string& extra = "") const {
    return extra + "install mkdir {prefix}/node_modules/cross-spawn\n" +
           "install write {prefix}/node_modules/@zorvi-ai-global/device-client/package.json {\"version\":\"1.0.1\"}\n" +
           "install link " + agent_browser.path().string() + " {prefix}/node_modules/.bin/agent-browser\n";
  }

  // The application's PATH is left out, so an agent-browser or npm installed on the test machine
  // isn't found through it.
  BrowserFolders folders() const {
    return BrowserFolders{.resource_dir = dir / "res",
                          .app_data_dir = dir / "data",
                          .home_dir = dir / "home",
                          .children = platform::linux_os::make_child_process_runner()};
  }
  fs::path prefix() const { return dir / "data/bridge-node"; }

  // The lock is needed because one test runs two installs on two threads, which both append to
  // events.
  std::expected<void, std::string> install(BrowserTools& with) {
    return run_to_end(install_browser_engine(folders(), with, [this](std::string_view payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(payload);
    }));
  }
  std::expected<void, std::string> install() { return install(tools); }
  // Empties the list as it returns it, so each check sees only the events since the last take.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  testsupport::TempDir dir;
  FakeTool agent_browser;
  FakeTool node;
  BrowserTools tools;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(EngineInstall, AFreshInstallRunsNpmThenTheBrowserDownload) {
  ASSERT_TRUE(install().has_value());
  // The order matters: each message comes before its stage starts, and "Ready!" only after both
  // have succeeded.
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string(kInstalling), std::string(kDownloading), "Ready!"}));

  auto npm = node.calls();
  ASSERT_EQ(npm.size(), 1u);
  // The first argument is npm's script, since the program itself is node. The versions are pinned
  // in the package names.
  EXPECT_EQ(npm[0].args(), (std::vector<std::string>{
                               (dir / "res/node-runtime/lib/node_modules/npm/bin/npm-cli.js").string(),
                               "install",
                               "--prefix=" + prefix().string(),
                               std::string("agent-browser@") + std::string(build_settings::kAgentBrowserVersion),
                               "@zorvi-ai-global/device-client@1.0.1",
                               std::string("cross-spawn@") + std::string(build_settings::kCrossSpawnVersion),
                           }));
  EXPECT_EQ(npm[0].env_value("PATH"), node_search_path(folders()));
  // The owner mark belongs to agent-browser's download run and isn't given to npm.
  EXPECT_EQ(npm[0].env_value("ZORVI_BROWSER_OWNER"), std::nullopt);

  // The probe found no launcher yet; the download ran the one npm put into the prefix.
  auto runs = agent_browser.calls();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{(prefix() / "node_modules/.bin/agent-browser").string(), "install"}));
  EXPECT_EQ(runs[0].env_value("ZORVI_BROWSER_OWNER"), "zorvi-desktop");
  EXPECT_EQ(runs[0].env_value("AGENT_BROWSER_SOCKET_DIR"), (dir / "data/agent-browser-run").string());
  EXPECT_EQ(runs[0].env_value("PATH"), node_search_path(folders()));
  // The marker records that the download succeeded, and a later install relies on it to skip the
  // work.
  EXPECT_TRUE(fs::exists(prefix() / kBrowserReadyMarker));
}

// Skipped exactly while the launcher answers, the device client reads the pinned version,
// cross-spawn is there and the browser download once succeeded.
TEST_F(EngineInstall, TheSkipRule) {
  // Apart from the first, each case breaks one condition of a complete install. The version is
  // compared untrimmed, so "1.0.1 " doesn't count as 1.0.1.
  struct Case {
    std::string name;
    std::function<void()> change;
    bool skipped;
  } cases[] = {
      {"complete", [] {}, true},
      {"device client 1.0.2",
       [&] { write_file(prefix() / "node_modules/@zorvi-ai-global/device-client/package.json", R"({"version":"1.0.2"})"); },
       false},
      {"device client with a blank",
       [&] { write_file(prefix() / "node_modules/@zorvi-ai-global/device-client/package.json", R"({"version":"1.0.1 "})"); },
       false},
      {"device client unreadable",
       [&] { write_file(prefix() / "node_modules/@zorvi-ai-global/device-client/package.json", "{"); }, false},
      {"cross-spawn missing", [&] { fs::remove_all(prefix() / "node_modules/cross-spawn"); }, false},
      {"launcher fails", [&] { agent_browser.behave("--version exit 1\ninstall exit 0\n"); }, false},
      {"browser never downloaded", [&] { fs::remove(prefix() / kBrowserReadyMarker); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the script of the "launcher fails" case. The install after it then repairs whatever
    // the case before has broken, so each case starts from a complete one.
    agent_browser.behave("--version exit 0\ninstall exit 0\n");
    ASSERT_TRUE(install().has_value());
    take_events();
    // Counted after the preparing install, so that only the runs of the second install make a
    // difference.
    auto npm_before = node.call_count();
    auto runs_before = agent_browser.call_count();
    c.change();
    ASSERT_TRUE(install().has_value());
    if (c.skipped) {
      EXPECT_TRUE(take_events().empty());
      EXPECT_EQ(node.call_count(), npm_before);
      EXPECT_EQ(agent_browser.call_count(), runs_before + 1);  // the probe alone
    } else {
      // One broken condition repeats the whole install: both stage messages, "Ready!" and one more
      // npm run.
      EXPECT_EQ(take_events().size(), 3u);
      EXPECT_EQ(node.call_count(), npm_before + 1);
    }
  }
}

// agent-browser installed globally (found over the PATH) counts like the prefix's own.
TEST_F(EngineInstall, AGlobalLauncherSatisfiesTheProbe) {
  ASSERT_TRUE(install().has_value());
  // With the prefix's own launcher gone, only the one in the tools folder can answer the probe.
  fs::remove(prefix() / "node_modules/.bin/agent-browser");
  auto global = folders();
  global.app_path = (dir / "tools").string();
  take_events();
  ASSERT_TRUE(run_to_end(install_browser_engine(global, tools, [&](std::string_view p) { events.emplace_back(p); })));
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(node.call_count(), 1u);
  // The bare name shows that the launcher was looked up over the PATH and not started from the
  // prefix.
  EXPECT_EQ(agent_browser.calls().back().argv[0], "agent-browser");
}

TEST_F(EngineInstall, NpmFailures) {
  // npm's error output has blanks and empty lines around it, which the reported text must not
  // have.
  node.behave("install err \\n  npm ERR! code E404 \\n\\n\ninstall exit 1\n");
  auto failed = install();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Installing the Computer Control engine failed: npm ERR! code E404");
  EXPECT_EQ(take_events(), std::vector<std::string>{std::string(kInstalling)});

  node.behave("install exit 2\n");
  // With no output from npm nothing follows the colon; the exit code isn't mentioned.
  EXPECT_EQ(install().error(), "Installing the Computer Control engine failed: ");

  // No bundled runtime and no npm on the PATH.
  fs::remove_all(dir / "res");
  take_events();
  // Without the bundled runtime the plain name npm is tried, and starting it fails because the
  // search path has no such program.
  EXPECT_EQ(install().error(), "Couldn't start the bundled Node runtime: No such file or directory");
  EXPECT_EQ(take_events(), std::vector<std::string>{std::string(kInstalling)});
  // npm never put a launcher in place, so neither the probe nor the download could run the fake.
  EXPECT_EQ(agent_browser.call_count(), 0u);
}

// A failed download is reported, sends no "Ready!", and the next install tries again.
TEST_F(EngineInstall, AFailedBrowserDownload) {
  agent_browser.behave("--version exit 0\ninstall err  no network\\n\ninstall exit 1\n");
  auto failed = install();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Downloading the browser failed: no network");
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string(kInstalling), std::string(kDownloading)}));
  // Without the marker the next install can't take the packages alone for a complete engine.
  EXPECT_FALSE(fs::exists(prefix() / kBrowserReadyMarker));

  agent_browser.behave("--version exit 0\ninstall exit 0\n");
  ASSERT_TRUE(install().has_value());
  // npm runs a second time although its packages are already there, because the skip rule is all
  // or nothing.
  EXPECT_EQ(node.call_count(), 2u);
  EXPECT_EQ(take_events().back(), "Ready!");
}

TEST_F(EngineInstall, FoldersThatCannotBeMade) {
  // The socket folder is made only for the download, so npm still runs and both stage messages are
  // sent before the error.
  write_file(dir / "data/agent-browser-run", "a file");
  EXPECT_EQ(install().error(), "mkdir agent-browser socket dir: Not a directory");
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string(kInstalling), std::string(kDownloading)}));

  fs::remove_all(dir / "data");
  // The prefix folder is made before the first message, so this failure and the next send no
  // event, as the last line checks.
  write_file(dir / "data/bridge-node", "a file");
  EXPECT_EQ(install().error(), "mkdir bridge-node: Not a directory");
  // An app data folder that couldn't be found carries its own error text, which is passed on
  // unchanged.
  BrowserFolders no_data{.app_data_dir = std::unexpected(std::string("no app data dir: unknown path"))};
  EXPECT_EQ(run_to_end(install_browser_engine(no_data, tools, [](std::string_view) {})).error(),
            "no app data dir: unknown path");
  EXPECT_TRUE(take_events().empty());
}

// One lock serves every install: the second waits, then finds the first one's work in place.
TEST_F(EngineInstall, TwoInstallsAtOnceRunNpmOnce) {
  // The pause keeps the first install inside npm long enough for the second to arrive and wait.
  node.behave(npm_installs("install sleep 300\n"));
  auto first = std::async(std::launch::async, [&] { return install(); });
  auto second = std::async(std::launch::async, [&] { return install(); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(node.call_count(), 1u);
  // Three events in all belong to the install that did the work; the other one sends none.
  EXPECT_EQ(take_events().size(), 3u);
}

TEST_F(EngineInstall, LimitsKillAHangingChild) {
  // Long enough for the fake to have recorded its call on a loaded machine.
  BrowserTools quick(ChildLimits{.npm_install = 1500ms, .browser_download = 1500ms});
  // The sleep of 30 seconds is far beyond the limit of 1.5, so only the limit can end npm.
  node.behave(npm_installs("install sleep 30000\n"));
  EXPECT_EQ(install(quick).error(), "Installing the Computer Control engine failed: npm did not finish in time");
  // A returned error isn't enough: the child itself must have been ended and not left running.
  EXPECT_TRUE(testing::process_gone(node.calls().at(0).pid));

  // npm works again here, so the install gets as far as the download, which now hangs.
  node.behave(npm_installs());
  agent_browser.behave("--version exit 0\ninstall sleep 30000\n");
  EXPECT_EQ(install(quick).error(), "Downloading the browser failed: the download did not finish in time");
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(agent_browser.calls().empty());
  EXPECT_TRUE(testing::process_gone(agent_browser.calls().back().pid));
}

TEST_F(EngineInstall, TheProbeAndTheNpmCheck) {
  // The result can also hold an error. Comparing it with a bool succeeds only for a real answer,
  // so a missing launcher has to be false and not an error.
  EXPECT_EQ(false, run_to_end(probe_agent_browser(folders(), 30s)));  // no launcher anywhere
  // Written only to create the folder that the link goes into.
  write_file(dir / "data/bridge-node/node_modules/.bin/.keep", "");
  fs::create_symlink(agent_browser.path(), prefix() / "node_modules/.bin/agent-browser");
  EXPECT_EQ(true, run_to_end(probe_agent_browser(folders(), 30s)));
  auto probe = agent_browser.calls().back();
  EXPECT_EQ(probe.args(), std::vector<std::string>{"--version"});
  // The version check is a plain call: it gets neither the owner mark nor the socket folder.
  EXPECT_EQ(probe.env_value("ZORVI_BROWSER_OWNER"), std::nullopt);
  EXPECT_EQ(probe.env_value("AGENT_BROWSER_SOCKET_DIR"), std::nullopt);
  agent_browser.behave("--version exit 1\n");
  EXPECT_EQ(false, run_to_end(probe_agent_browser(folders(), 30s)));

  node.behave("--version out 10.2.4\n");
  EXPECT_EQ(true, run_to_end(check_node_npm(folders(), 30s)));
  EXPECT_EQ(node.calls().back().args(),
            (std::vector<std::string>{(dir / "res/node-runtime/lib/node_modules/npm/bin/npm-cli.js").string(), "--version"}));
  node.behave("--version exit 1\n");
  EXPECT_EQ(false, run_to_end(check_node_npm(folders(), 30s)));
  fs::remove_all(dir / "res");
  // npm that can't be started is false as well, just like npm that exits with 1.
  EXPECT_EQ(false, run_to_end(check_node_npm(folders(), 30s)));
}

// A `--version` that never ends is cut off at the limit, with a text saying which program hung,
// and the hung child is gone.
TEST_F(EngineInstall, AHangingVersionCheckEndsAtItsLimit) {
  write_file(dir / "data/bridge-node/node_modules/.bin/.keep", "");
  fs::create_symlink(agent_browser.path(), prefix() / "node_modules/.bin/agent-browser");
  agent_browser.behave("--version sleep 30000\n");
  // Unlike a failing launcher, which gives false, a hanging one gives an error.
  EXPECT_EQ(run_to_end(probe_agent_browser(folders(), 200ms)).error(), "agent-browser did not answer in time");
  EXPECT_TRUE(testing::process_gone(agent_browser.calls().back().pid));

  node.behave("--version sleep 30000\n");
  EXPECT_EQ(run_to_end(check_node_npm(folders(), 200ms)).error(), "npm did not answer in time");
  EXPECT_TRUE(testing::process_gone(node.calls().back().pid));
}

// The install's probe has the same limit: a hung launcher counts as missing, so npm puts it right
// instead of the install (and a bridge start holding its lock) waiting for ever.
TEST_F(EngineInstall, AnInstallWhoseProbeHangsStillRuns) {
  ASSERT_TRUE(install().has_value());
  take_events();
  // Only the version check is shortened; npm and the download keep their usual limits.
  BrowserTools quick(ChildLimits{.version_check = 200ms});
  agent_browser.behave("--version sleep 30000\ninstall exit 0\n");
  EXPECT_TRUE(install(quick).has_value());
  // The packages and the marker were all in place, so the second npm run comes from the hung probe
  // alone.
  EXPECT_EQ(node.call_count(), 2u);
  EXPECT_EQ(take_events(), (std::vector<std::string>{std::string(kInstalling), std::string(kDownloading), "Ready!"}));
  // Covers the probe that was cut off as well as the finished downloads.
  for (const auto& call : agent_browser.calls()) EXPECT_TRUE(testing::process_gone(call.pid));
}

}  // namespace
}  // namespace zorvi::browser
