// agent-browser runs and the credential vault, through the dispatcher as the front end calls them.
#include "browser/agent_browser.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "platform/linux/child_process.h"
#include "shell/command_call.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::OrderedJson;
using shell::testing::call;
using testing::FakeTool;

// The same texts as the built-in limits, reached sooner: for the cases that are to run out, and
// still long enough for the fake to have recorded its call on a loaded machine. The others keep
// the built-in limits, so a slow machine cannot make them time out.
const ChildLimits kQuick{.agent_browser_run = 1500ms, .vault_auth = 1500ms};
// Default limits for the dispatcher-free cases that should end by themselves. The case tables hold
// references to these constants, so they live at namespace scope.
const ChildLimits kBuiltIn{};

class AgentBrowserCommands : public ::testing::Test {
 protected:
  // The fake sits where the commands look for the real program, below the same data folder the app
  // is given. The member order matters: dir is declared first because this path is built from it.
  AgentBrowserCommands() : agent_browser(dir / "data/bridge-node/node_modules/.bin/agent-browser") {
    app->paths().app_data = dir / "data";
  }
  // For tests that call the browser functions directly, which lets them choose the limits. It
  // names the same data folder as the app, so both routes start the same fake.
  BrowserFolders folders() const {
    return BrowserFolders{.app_data_dir = dir / "data", .children = platform::linux_os::make_child_process_runner()};
  }

  // Only the name and password vary between tests; the fixed "U" and "M" reappear in the expected
  // arguments.
  static OrderedJson save_args(std::string name, std::string password) {
    return OrderedJson{{"name", name}, {"url", "U"}, {"username", "M"}, {"password", password}};
  }
  // The marking environment every run carries.
  void expect_marked(const testing::FakeCall& run) {
    EXPECT_EQ(run.env_value("ZORVI_BROWSER_OWNER"), "zorvi-desktop");
    EXPECT_EQ(run.env_value("AGENT_BROWSER_SOCKET_DIR"), (dir / "data/agent-browser-run").string());
  }

  testsupport::TempDir dir;
  std::shared_ptr<shell::testing::FakeApp> app = shell::testing::FakeApp::make();
  FakeTool agent_browser;
};

TEST_F(AgentBrowserCommands, TheVaultPasswordTravelsOnlyOnStandardInput) {
  // Each behaviour line gives the first argument it applies to, or * for any, and then an action.
  // Here an auth run reads its standard input, which the call record keeps.
  agent_browser.behave("auth stdin\n");
  auto saved = call(*app, "browser_vault_save", save_args("N", "p@ss w0rd"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), OrderedJson(nullptr));

  auto runs = agent_browser.calls();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args(),
            (std::vector<std::string>{"auth", "save", "N", "--url", "U", "--username", "M", "--password-stdin"}));
  EXPECT_EQ(runs[0].input, "p@ss w0rd");
  // The nine characters of the password and nothing more: no line end is added.
  EXPECT_EQ(runs[0].input->size(), 9u);
  // On Linux other processes may be able to read a command line, so the password must not show up
  // there, nor in the environment.
  EXPECT_EQ(runs[0].cmdline.find("p@ss"), std::string::npos);
  EXPECT_EQ(runs[0].environ.find("p@ss"), std::string::npos);
  expect_marked(runs[0]);
}

TEST_F(AgentBrowserCommands, ProfileNames) {
  agent_browser.behave("auth stdin\n");
  for (auto blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(call(*app, "browser_vault_save", save_args(blank, "x")).error(), "A profile name is required.");
    EXPECT_EQ(call(*app, "browser_vault_delete", OrderedJson{{"name", blank}}).error(), "A profile name is required.");
  }
  // The name check comes before any start, so six refused commands leave no call behind.
  EXPECT_EQ(agent_browser.call_count(), 0u);

  // Passed as received, blanks included; an empty password closes the input at once.
  ASSERT_TRUE(call(*app, "browser_vault_save", save_args(" N ", "")).ok());
  ASSERT_TRUE(call(*app, "browser_vault_delete", OrderedJson{{"name", " N "}}).ok());
  auto runs = agent_browser.calls();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args().at(2), " N ");
  EXPECT_EQ(runs[0].input, "");
  EXPECT_EQ(runs[1].args(), (std::vector<std::string>{"auth", "delete", " N "}));
  expect_marked(runs[1]);
}

TEST_F(AgentBrowserCommands, VaultFailures) {
  struct Case {
    std::string name;
    std::string behaviour;
    // Three bytes fit in the pipe even if nobody reads. 1 << 20 is 1,048,576 bytes, far above the
    // usual 65,536 byte pipe capacity, so that write cannot finish unless the child reads.
    std::size_t password_bytes;
    std::string error;
    const ChildLimits& limits = kBuiltIn;
  } cases[] = {
      {"refused", "auth stdin\nauth err  wrong url \\n\nauth exit 1\n", 3, "agent-browser exited exit code: 1: wrong url"},
      {"hangs after reading", "auth stdin\nauth sleep 30000\n", 3, "agent-browser auth command timed out after 60s", kQuick},
      // The write itself is bounded: a child that never reads cannot hold the command.
      {"never reads", "auth sleep 30000\n", 1 << 20, "agent-browser auth command timed out after 60s", kQuick},
      {"closes its input", "auth closein\nauth sleep 2000\n", 1 << 20, "Failed to write password to agent-browser: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_browser.behave(c.behaviour);
    // The fake's record grows over the cases, so each one compares with the count before it.
    // Exactly one new call also makes back() below this case's own process.
    auto before = agent_browser.call_count();
    auto saved = testing::run_to_end(save_vault_login(folders(), c.limits, "N", "U", "M", std::string(c.password_bytes, 'p')));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
    ASSERT_EQ(agent_browser.call_count(), before + 1);
    // A failed save must not leave its child running, even one told to sleep for 30 seconds.
    EXPECT_TRUE(testing::process_gone(agent_browser.calls().back().pid));
  }
}

TEST_F(AgentBrowserCommands, RunsHandBackTheOutputAsText) {
  // One space ends the action and the second belongs to the text, so the output is " opened \n".
  // It comes back untrimmed, unlike the error text in the failure cases.
  agent_browser.behave("open out  opened \\n\nauth out [{\"name\":\"x\"}]\n");
  auto run = call(*app, "browser_run", OrderedJson{{"args", OrderedJson::array({"open", "https://example.com"})}});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value(), OrderedJson(" opened \n"));

  // No arguments is a valid run: the fake starts, matches no behaviour line and prints nothing.
  auto empty = call(*app, "browser_run", OrderedJson{{"args", OrderedJson::array()}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), OrderedJson(""));

  auto list = call(*app, "browser_vault_list");
  ASSERT_TRUE(list.ok()) << list.error();
  // The list is handed over as a JSON string holding the program's output, not as a parsed array.
  EXPECT_EQ(list.value(), OrderedJson(R"([{"name":"x"}])"));

  auto runs = agent_browser.calls();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].args(), (std::vector<std::string>{"open", "https://example.com"}));
  EXPECT_TRUE(runs[1].args().empty());
  EXPECT_EQ(runs[2].args(), (std::vector<std::string>{"auth", "list", "--json"}));
  for (const auto& r : runs) expect_marked(r);
}

// The message joins the way the child ended with its trimmed error output. When that output is
// empty, the colon and space remain, as in "exit code: 3: ". A byte that is not UTF-8 turns into
// U+FFFD.
TEST_F(AgentBrowserCommands, RunFailures) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::string error;
    const ChildLimits& limits = kBuiltIn;
  } cases[] = {
      {"exit code", "* err   oops \\n\n* exit 1\n", "agent-browser exited exit code: 1: oops"},
      {"exit code, nothing said", "* exit 3\n", "agent-browser exited exit code: 3: "},
      {"signal", "* err killed\n* signal 9\n", "agent-browser exited signal: 9: killed"},
      {"not UTF-8", "* err \\xff!\n* exit 1\n", "agent-browser exited exit code: 1: \xEF\xBF\xBD!"},
      {"time-out", "* sleep 30000\n", "agent-browser command timed out after 120s", kQuick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_browser.behave(c.behaviour);
    auto run = testing::run_to_end(run_agent_browser(folders(), c.limits, {"x"}));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.error);
    // back() on an empty vector is undefined, so a run that was never recorded has to stop the
    // test here.
    ASSERT_FALSE(agent_browser.calls().empty());
    EXPECT_TRUE(testing::process_gone(agent_browser.calls().back().pid));
  }
  // A number in the list is refused, not turned into the text "1".
  EXPECT_EQ(call(*app, "browser_run", OrderedJson{{"args", OrderedJson::array({1})}}).error(),
            "invalid args `args` for command `browser_run`: invalid type: integer `1`, expected a string");
}

TEST_F(AgentBrowserCommands, NothingStartsWithoutItsRunFolder) {
  // A plain file takes the folder's place, so creating the folder fails. Runs and vault commands
  // both stop at that step, before the program starts.
  testing::write_file(dir / "data/agent-browser-run", "a file");
  EXPECT_EQ(call(*app, "browser_run", OrderedJson{{"args", OrderedJson::array()}}).error(),
            "mkdir agent-browser socket dir: Not a directory");
  EXPECT_EQ(call(*app, "browser_vault_save", save_args("N", "p")).error(),
            "mkdir agent-browser socket dir: Not a directory");
  EXPECT_EQ(agent_browser.call_count(), 0u);

  // Clears the first obstacle, so that the next command gets as far as starting the program, which
  // is now missing.
  fs::remove(dir / "data/agent-browser-run");
  fs::remove(agent_browser.path());
  auto missing = call(*app, "browser_vault_list");
  // rfind with position 0 matches only at the start. The rest of the message is the system's
  // reason, so it is printed but not compared.
  EXPECT_EQ(missing.error().rfind("Failed to run agent-browser: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace zorvi::browser
