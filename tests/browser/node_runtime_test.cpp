/*
 * Tests how the program finds its Node tools from a set of base folders: the search path given to
 * child processes, the npm command, the agent-browser launcher, the bridge script and a package's
 * version. Bundled or installed files come first, and a bare program name is the fallback where
 * they are missing. Each test builds a small folder tree and compares the paths derived from it.
 * The environment that marks agent-browser runs is tested as well.
 */
#include "browser/node_runtime.h"

#include <gtest/gtest.h>

#include "browser/build_settings.h"
#include "fake_tools.h"
#include "shell/fake_app.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The folders are only named here; a test creates those that should exist, because several results
// depend on what is on the disk.
class NodeRuntime : public ::testing::Test {
 protected:
  BrowserFolders folders() const {
    return BrowserFolders{.resource_dir = dir / "res", .app_data_dir = dir / "data", .home_dir = dir / "home",
                          .app_path = "/usr/bin:/bin"};
  }
  std::string p(std::string_view rel) const { return (dir / rel).string(); }
  testsupport::TempDir dir;
};

TEST_F(NodeRuntime, ChildPathOrder) {
  fs::create_directories(dir / "res/node-runtime");
  // Created out of order on purpose. The expected order is that of text and not of version
  // numbers, so 10.0.0 comes before 9.0.0.
  for (auto v : {"9.0.0", "20.0.0", "10.0.0", "18.1.0"}) fs::create_directories(dir / "home/.nvm/versions/node" / v);
  // Entries aren't checked for being folders: this plain file gets its own bin entry at the end of
  // the nvm part.
  write_file(dir / "home/.nvm/versions/node/a-file", "x");

  struct Case {
    std::string name;
    BrowserFolders folders;
    std::string expected;
  };
  auto all = folders();
  auto no_runtime = folders();
  no_runtime.resource_dir = dir / "elsewhere";
  auto no_home = folders();
  no_home.home_dir.reset();
  auto no_nvm = folders();
  // This home exists but has no .nvm, so the nvm entries drop out. Its .local/bin stays in the
  // path although that folder doesn't exist.
  no_nvm.home_dir = dir / "res";
  auto no_app_path = folders();
  no_app_path.app_path.reset();
  // With no folder and no PATH to offer there is no entry, and no stray colon either.
  BrowserFolders nothing{.app_data_dir = std::unexpected(std::string("no app data dir: x"))};
  const std::string nvm = p("home/.nvm/versions/node/10.0.0/bin") + ":" + p("home/.nvm/versions/node/18.1.0/bin") +
                          ":" + p("home/.nvm/versions/node/20.0.0/bin") + ":" + p("home/.nvm/versions/node/9.0.0/bin") +
                          ":" + p("home/.nvm/versions/node/a-file/bin");
  const Case cases[] = {
      {"everything", all, p("res/node-runtime/bin") + ":" + nvm + ":" + p("home/.local/bin") + ":/usr/bin:/bin"},
      {"no node-runtime folder", no_runtime, nvm + ":" + p("home/.local/bin") + ":/usr/bin:/bin"},
      {"no home", no_home, p("res/node-runtime/bin") + ":/usr/bin:/bin"},
      {"no nvm folder", no_nvm, p("res/node-runtime/bin") + ":" + p("res/.local/bin") + ":/usr/bin:/bin"},
      {"no application PATH", no_app_path, p("res/node-runtime/bin") + ":" + nvm + ":" + p("home/.local/bin")},
      {"nothing at all", nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_search_path(c.folders), c.expected);
  }
}

// The client's PATH is one entry, taken only when set, not empty and valid UTF-8.
TEST_F(NodeRuntime, TheApplicationPathIsTakenOnlyWhenUsable) {
  auto app = shell::testing::FakeApp::make();
  app->paths().app_data = dir / "data";
  // The whole process shares PATH, so the old value is kept and put back after each case.
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  } cases[] = {
      {"/a:/b", "/a:/b"}, {"", std::nullopt}, {std::string("/a\xff"), std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("PATH", c.value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // PATH is read during this call and kept in the result, so it can be restored before the
    // checks, which might fail.
    auto folders = BrowserFolders::of(*app);
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(folders.app_path, c.expected);
    // This app adds no entries of its own, so the search path is just the application's PATH or
    // nothing.
    EXPECT_EQ(node_search_path(folders), c.expected.value_or(""));
  }
}

// Half a runtime is no use: node without the script, or the script without node, falls back to the
// plain name npm.
TEST_F(NodeRuntime, NpmIsTheBundledOneOnlyWithBothNodeAndItsScript) {
  struct Case {
    std::string name;
    bool node, script;
  } cases[] = {{"both", true, true}, {"node only", true, false}, {"script only", false, true}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the case before, so that only those the case names are there. The
    // node-runtime folder itself exists in every case.
    fs::remove_all(dir / "res");
    fs::create_directories(dir / "res/node-runtime");
    if (c.node) write_file(dir / "res/node-runtime/bin/node", "");
    if (c.script) write_file(dir / "res/node-runtime/lib/node_modules/npm/bin/npm-cli.js", "");
    // The Windows form of the same runtime is not taken.
    write_file(dir / "res/node-runtime/node", "");
    write_file(dir / "res/node-runtime/npm/bin/npm-cli.js", "");
    auto npm = npm_command(folders());
    if (c.node && c.script) {
      EXPECT_EQ(npm.program, p("res/node-runtime/bin/node"));
      // npm is run as a script by the bundled node, so its path is the first argument and the
      // caller's own come after it.
      EXPECT_EQ(npm.args, std::vector<std::string>{p("res/node-runtime/lib/node_modules/npm/bin/npm-cli.js")});
    } else {
      EXPECT_EQ(npm.program, "npm");
      EXPECT_TRUE(npm.args.empty());
    }
    // The search path depends only on the node-runtime folder, so its bin entry comes first even
    // when node is missing.
    EXPECT_EQ(node_search_path(folders()).substr(0, p("res/node-runtime/bin:").size()), p("res/node-runtime/bin:"));
  }
}

TEST_F(NodeRuntime, TheEnginePrefixLauncherIsPreferred) {
  EXPECT_EQ(agent_browser_bin(folders()), "agent-browser");
  // An empty file is enough: the choice rests on the file being there, not on whether it can run.
  write_file(dir / "data/bridge-node/node_modules/.bin/agent-browser", "");
  EXPECT_EQ(agent_browser_bin(folders()), p("data/bridge-node/node_modules/.bin/agent-browser"));
  // Without an app data folder the launcher falls back to its bare name, while bridge_node_dir
  // passes the error on.
  BrowserFolders no_data{.app_data_dir = std::unexpected(std::string("no app data dir: unknown path"))};
  EXPECT_EQ(agent_browser_bin(no_data), "agent-browser");
  EXPECT_EQ(bridge_node_dir(no_data).error(), "no app data dir: unknown path");
}

// White space around the JSON is fine, but white space inside the version is kept, so a caller
// comparing with a pinned version sees the difference. Whatever can't be read as an object with a
// text version gives no value.
TEST_F(NodeRuntime, PackageVersions) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", R"({"name":"x","version":"1.0.1"})", "1.0.1"},
      {"untrimmed", R"({"version":"1.0.1 "})", "1.0.1 "},
      {"white space around", "\n {\"version\":\"2.0.0\"}\r\n\t", "2.0.0"},
      {"missing file", std::nullopt, std::nullopt},
      {"not JSON", "version 1.0.1", std::nullopt},
      {"text after the value", R"({"version":"1.0.1"} x)", std::nullopt},
      {"version a number", R"({"version":1})", std::nullopt},
      {"no version", R"({"name":"x"})", std::nullopt},
      {"an array", R"(["1.0.1"])", std::nullopt},
      {"not UTF-8", "{\"version\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "pkg");
    // The package folder exists in each case, so "missing file" means that only package.json is
    // absent.
    fs::create_directories(dir / "pkg");
    if (c.file) write_file(dir / "pkg/package.json", *c.file);
    EXPECT_EQ(read_package_version(dir / "pkg"), c.expected);
  }
}

TEST_F(NodeRuntime, TheMarkingEnvironment) {
  platform::ChildCommand command;
  ASSERT_TRUE(apply_agent_browser_env(command, folders()).has_value());
  EXPECT_EQ(command.env_value("ZORVI_BROWSER_OWNER"), "zorvi-desktop");
  EXPECT_EQ(command.env_value("AGENT_BROWSER_SOCKET_DIR"), p("data/agent-browser-run"));
  // Applying the environment also creates the socket folder, so agent-browser finds it when it
  // starts.
  EXPECT_TRUE(fs::is_directory(dir / "data/agent-browser-run"));

  fs::remove_all(dir / "data/agent-browser-run");
  write_file(dir / "data/agent-browser-run", "a file");
  platform::ChildCommand blocked;
  auto marked = apply_agent_browser_env(blocked, folders());
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error(), "mkdir agent-browser socket dir: Not a directory");
  // A failure leaves the command without variables, so it can't carry the owner mark without a
  // socket folder.
  EXPECT_TRUE(blocked.env.empty());
}

TEST_F(NodeRuntime, TheBridgeScript) {
  write_file(dir / "res/bridge/browser-device-bridge.mjs", "");
  EXPECT_EQ(bridge_script_path(folders()), dir / "res/bridge/browser-device-bridge.mjs");
  // With the script gone a path still comes back. Depending on the build setting it points into
  // the source tree or to the resource folder, where nothing is left, so a caller can't take the
  // result as proof that the file exists.
  fs::remove_all(dir / "res");
  auto missing = bridge_script_path(folders());
  if constexpr (build_settings::kBridgeSourceFallback) {
    EXPECT_EQ(missing, fs::path(build_settings::kSourceDir) / "../bridge/browser-device-bridge.mjs");
  } else {
    EXPECT_EQ(missing, dir / "res/bridge/browser-device-bridge.mjs");
  }
}

}  // namespace
}  // namespace zorvi::browser
