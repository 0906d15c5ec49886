// The bridge child through the whole client (zorvi-desktop --headless): node, npm and
// agent-browser are the fake in ~/.local/bin, which the child PATH includes. Every reaper pass
// ends whatever node runs the client's bridge script, so each test runs the client through a link
// in its own folder, with a bridge script of its own beside it: tests running at once, and other
// clients starting meanwhile, never reap each other's bridge.
#include <gtest/gtest.h>

#include <thread>
#include <signal.h>

#include "app/headless_process.h"
#include "fake_tools.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

const std::string kPaused = "Device control is paused. Resume it to start the browser.";

struct BridgeHome {
  explicit BridgeHome(const std::string& node_behaviour, bool installed = true)
      : node(home.root() / "home/.local/bin/node", node_behaviour),
        agent_browser(home.root() / "home/.local/bin/agent-browser", "--version exit 0\ninstall exit 0\n"),
        npm(home.root() / "home/.local/bin/npm",
            "install mkdir {prefix}/node_modules/cross-spawn\n"
            "install write {prefix}/node_modules/@zorvi-ai-global/device-client/package.json {\"version\":\"1.0.1\"}\n"),
        daemon(data() / "bridge-node/node_modules/agent-browser/bin/agent-browser-linux-x64", "* sleep 60000\n") {
    if (installed) {
      testing::write_file(data() / "bridge-node/node_modules/@zorvi-ai-global/device-client/package.json",
                          "{\"version\":\"1.0.1\"}");
      fs::create_directories(data() / "bridge-node/node_modules/cross-spawn");
      testing::write_file(data() / "bridge-node/.zorvi-browser-ready", "");
    }
    fs::create_directories(binary.parent_path());
    std::error_code linked;
    fs::create_hard_link(zorvi::testing::client_binary(), binary, linked);
    if (linked) fs::copy_file(zorvi::testing::client_binary(), binary);
    testing::write_file(script(), "// played by the fake node\n");
  }
  fs::path data() const { return home.root() / "config/com.kandro.desktop"; }
  fs::path script() const { return binary.parent_path() / "bridge/browser-device-bridge.mjs"; }

  XdgHome home;
  fs::path binary = home.root() / "app/zorvi-desktop";
  testing::FakeTool node, agent_browser, npm, daemon;
};

Json start_args(const std::string& agent, const std::string& key, bool dev, std::optional<int> id = std::nullopt) {
  Json request{{"invoke", "browser_bridge_start"}, {"args", {{"agentId", agent}, {"apiKey", key}, {"dev", dev}}}};
  if (id) request["id"] = *id;
  return request;
}

Json value_of(HeadlessProcess& client, const std::string& command) {
  auto reply = client.request({{"invoke", command}});
  EXPECT_TRUE(reply.has_value());
  return reply ? (*reply)["value"] : Json();
}

// The one call of `tool` whose process is not among `known` (call order by file time can tie).
testing::FakeCall new_call(const testing::FakeTool& tool, std::vector<int>& known) {
  for (auto& call : tool.calls()) {
    if (std::find(known.begin(), known.end(), call.pid) != known.end()) continue;
    known.push_back(call.pid);
    return call;
  }
  ADD_FAILURE() << "no new call";
  return {};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The environment would cut a value at a NUL, so the child would run as another agent: refused
// before anything runs, not even the install's probe.
TEST(BridgeHeadless, AnAgentIdOrKeyWithANulStartsNothing) {
  using namespace std::string_literals;
  BridgeHome setup("* sleep 60000\n");
  HeadlessProcess client(setup.home, {}, setup.binary);
  struct Case {
    std::string agent, key, error;
  } cases[] = {
      {"a\0b"s, "key", "The agent id holds a NUL character and cannot be given to the browser bridge."},
      {"agent", "k\0"s, "The API key holds a NUL character and cannot be given to the browser bridge."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused = client.request(start_args(c.agent, c.key, false));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, (Json{{"id", (*refused)["id"]}, {"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(value_of(client, "browser_bridge_status"), false);
  EXPECT_EQ(setup.node.call_count() + setup.npm.call_count() + setup.agent_browser.call_count(), 0u);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

TEST(BridgeHeadless, Lifecycle) {
  ::setenv("ZORVI_BROWSER_OWNER", "someone", 1);
  ::setenv("AGENT_BROWSER_SOCKET_DIR", "/tmp/elsewhere", 1);
  ::setenv("ZORVI_SERVER_URL", "", 1);

  {
    SCOPED_TRACE("start, environment, output, refresh, pause, crash, stop");
    BridgeHome setup("* err ready\\n\n* sleep 60000\n");
    HeadlessProcess client(setup.home, {}, setup.binary);
    EXPECT_EQ(value_of(client, "browser_bridge_status"), false);
    EXPECT_EQ(value_of(client, "browser_bridge_agent"), "");
    EXPECT_EQ(value_of(client, "device_paused"), false);
    EXPECT_EQ(value_of(client, "browser_bridge_refresh"), false);
    EXPECT_EQ(setup.node.call_count(), 0u);

    auto started = client.request(start_args("agent-1", "key-1", true));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, (Json{{"id", (*started)["id"]}, {"ok", true}, {"value", nullptr}})) << client.stderr_text();
    EXPECT_EQ(value_of(client, "browser_bridge_status"), true);
    EXPECT_EQ(value_of(client, "browser_bridge_agent"), "agent-1");
    auto line = client.wait_for([](const Json& j) { return j.value("event", "") == "browser-bridge-log"; });
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, (Json{{"event", "browser-bridge-log"}, {"target", "*"}, {"payload", "ready"}}));

    ASSERT_TRUE(wait_until([&] { return setup.node.call_count() == 1; }));
    std::vector<int> known;
    const auto first = new_call(setup.node, known);
    auto script = fs::canonical(setup.script());
    ASSERT_EQ(first.argv.size(), 2u);
    EXPECT_EQ(fs::canonical(first.argv[1]), script);
    EXPECT_EQ(first.env_value("ZORVI_AGENT_ID"), "agent-1");
    EXPECT_EQ(first.env_value("ZORVI_API_KEY"), "key-1");
    EXPECT_EQ(first.env_value("ZORVI_BROWSER_DEVICE_ID"), value_of(client, "browser_device_id").get<std::string>());
    EXPECT_EQ(first.env_value("ZORVI_CLIENT_VERSION"), "0.88.17");
    EXPECT_EQ(first.env_value("NODE_PATH"), (setup.data() / "bridge-node/node_modules").string());
    EXPECT_EQ(first.env_value("AGENT_BROWSER_BIN"), "agent-browser");
    EXPECT_EQ(first.env_value("ZORVI_SERVER_URL"), "");  // set, though empty: used as it is
    EXPECT_EQ(first.env_value("ZORVI_BROWSER_HEADLESS"), "0");
    EXPECT_EQ(first.env_value("ZORVI_BROWSER_PROFILE"), "");
    EXPECT_EQ(first.env_value("ZORVI_BROWSER_OWNER"), std::nullopt);
    EXPECT_EQ(first.env_value("AGENT_BROWSER_SOCKET_DIR"), std::nullopt);
    EXPECT_EQ(first.env_value("ZORVI_AGENT_BROWSER_OWNER"), "zorvi-desktop");
    EXPECT_EQ(first.env_value("ZORVI_AGENT_BROWSER_SOCKET_DIR"), (setup.data() / "agent-browser-run").string());
    EXPECT_TRUE(fs::is_directory(setup.data() / "agent-browser-run"));
    auto path = first.env_value("PATH").value_or("");
    EXPECT_EQ(path.rfind((setup.home.root() / "home/.local/bin").string(), 0), 0u) << path;

    // A refresh restarts with the stored values, and the new settings.
    EXPECT_EQ((*client.request({{"invoke", "browser_settings_set"},
                                {"args", {{"settings", {{"headless", true}, {"profile", "work"}}}}}}))["ok"],
              true);
    EXPECT_EQ(value_of(client, "browser_bridge_refresh"), true);
    EXPECT_TRUE(testing::process_dead(first.pid));
    ASSERT_TRUE(wait_until([&] { return setup.node.call_count() == 2; }));
    const auto second = new_call(setup.node, known);
    EXPECT_EQ(second.env_value("ZORVI_AGENT_ID"), "agent-1");
    EXPECT_EQ(second.env_value("ZORVI_API_KEY"), "key-1");
    EXPECT_EQ(second.env_value("ZORVI_BROWSER_HEADLESS"), "1");
    EXPECT_EQ(second.env_value("ZORVI_BROWSER_PROFILE"), "work");

    // Pause stops it, a start is refused at once, resume starts nothing.
    EXPECT_EQ(value_of(client, "device_pause"), nullptr);
    EXPECT_TRUE(testing::process_dead(second.pid));
    EXPECT_EQ(value_of(client, "device_paused"), true);
    EXPECT_EQ(value_of(client, "browser_bridge_status"), false);
    auto refused = client.request(start_args("agent-2", "key-2", false));
    EXPECT_EQ(*refused, (Json{{"id", (*refused)["id"]}, {"ok", false}, {"error", kPaused}}));
    EXPECT_EQ(value_of(client, "browser_bridge_refresh"), false);
    EXPECT_EQ(value_of(client, "device_resume"), nullptr);
    EXPECT_EQ(value_of(client, "device_paused"), false);
    EXPECT_EQ(value_of(client, "browser_bridge_status"), false);
    EXPECT_EQ(setup.node.call_count(), 2u);

    // A child that ends by itself is noticed and never restarted.
    setup.node.behave("* out ready\\n\n* sleep 200\n* signal 11\n");
    EXPECT_EQ((*client.request(start_args("agent-3", "key-3", false)))["ok"], true);
    ASSERT_TRUE(wait_until([&] { return setup.node.call_count() == 3; }));
    EXPECT_TRUE(testing::process_dead(new_call(setup.node, known).pid));
    EXPECT_TRUE(wait_until([&] { return value_of(client, "browser_bridge_status") == false; }));
    EXPECT_EQ(value_of(client, "browser_bridge_agent"), "");
    EXPECT_EQ(value_of(client, "browser_bridge_refresh"), false);
    EXPECT_EQ(setup.node.call_count(), 3u);

    // A stop ends the child at once and the reaper pass its detached agent-browser.
    setup.node.behave("* spawn " + setup.daemon.path().string() + "\n* out ready\\n\n* sleep 60000\n");
    EXPECT_EQ((*client.request(start_args("agent-4", "key-4", false)))["ok"], true);
    ASSERT_TRUE(wait_until([&] { return setup.daemon.call_count() == 1 && setup.node.call_count() == 4; }));
    int daemon = setup.daemon.calls()[0].pid;
    const auto fourth = new_call(setup.node, known);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(value_of(client, "browser_bridge_stop"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(testing::process_dead(fourth.pid));
    EXPECT_TRUE(testing::process_dead(daemon));
    // Nothing running: the stop still answers.
    EXPECT_EQ(value_of(client, "browser_bridge_stop"), nullptr);
    EXPECT_EQ(client.finish(), 0) << client.stderr_text();
  }

  {
    SCOPED_TRACE("a pause that comes while starts wait wins over both");
    BridgeHome setup("* sleep 60000\n", false);
    setup.npm.behave("install sleep 1500\n"
                     "install mkdir {prefix}/node_modules/cross-spawn\n"
                     "install write {prefix}/node_modules/@zorvi-ai-global/device-client/package.json "
                     "{\"version\":\"1.0.1\"}\n");
    HeadlessProcess client(setup.home, {}, setup.binary);
    client.send(start_args("a", "k", false, 1));
    ASSERT_TRUE(wait_until([&] { return setup.npm.call_count() == 1; }));
    client.send(start_args("b", "k", false, 2));
    // The two commands run on workers side by side; the second start must reach its wait before
    // the pause does, and the first install still has a second to go.
    std::this_thread::sleep_for(500ms);
    client.send({{"id", 3}, {"invoke", "device_pause"}});
    // The pause's stop queues behind both starts, so its answer comes last.
    EXPECT_TRUE(client.wait_for([](const Json& j) { return j.contains("id") && j["id"] == 3; }, 20s).has_value());
    for (int id : {1, 2}) {
      SCOPED_TRACE(id);
      auto reply = std::find_if(client.seen().begin(), client.seen().end(),
                                [&](const Json& j) { return j.contains("id") && j["id"] == id; });
      ASSERT_NE(reply, client.seen().end());
      EXPECT_EQ((*reply)["error"], kPaused);
    }
    EXPECT_EQ(setup.node.call_count(), 0u);
    EXPECT_EQ(client.finish(), 0);
  }

  {
    SCOPED_TRACE("exit while an install hangs");
    BridgeHome setup("* sleep 60000\n", false);
    setup.npm.behave("install sleep 60000\n");
    HeadlessProcess client(setup.home, {}, setup.binary);
    client.send(start_args("a", "k", false, 1));
    ASSERT_TRUE(wait_until([&] { return setup.npm.call_count() == 1; }));
    auto before = std::chrono::steady_clock::now();
    client.send({{"id", 2}, {"quit", true}});
    client.finish(20s);
    // The 5 s wait for the lock, then the install is ended: well before a second such wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(testing::process_dead(setup.npm.calls()[0].pid));
    EXPECT_EQ(setup.node.call_count(), 0u);
  }

  {
    SCOPED_TRACE("the client killed: nothing of the bridge tree is left");
    BridgeHome setup("* sleep 60000\n");
    // The grandchild: a plain sleeper, unmarked, outside the bridge's process group.
    testing::FakeTool sleeper(setup.home.root() / "tools/sleeper", "* sleep 60000\n");
    setup.node.behave("* spawn " + sleeper.path().string() + "\n* out ready\\n\n* sleep 60000\n");
    HeadlessProcess client(setup.home, {}, setup.binary);
    EXPECT_EQ((*client.request(start_args("a", "k", false)))["ok"], true);
    ASSERT_TRUE(wait_until([&] { return sleeper.call_count() == 1; }));
    int node = setup.node.calls()[0].pid;
    int grandchild = sleeper.calls()[0].pid;
    EXPECT_NE(::getpgid(grandchild), ::getpgid(node));
    ::kill(client.pid(), SIGKILL);
    client.finish();
    EXPECT_TRUE(testing::process_dead(node));
    EXPECT_TRUE(testing::process_dead(grandchild));
  }

  ::unsetenv("ZORVI_BROWSER_OWNER");
  ::unsetenv("AGENT_BROWSER_SOCKET_DIR");
  ::unsetenv("ZORVI_SERVER_URL");
}

}  // namespace
}  // namespace zorvi::browser
