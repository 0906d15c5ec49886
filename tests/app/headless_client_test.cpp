// The whole client as a black box, driven through the control protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless_process.h"

namespace zorvi::testing {
namespace {

bool is_reply(const Json& l) { return l.contains("id") && l.contains("ok"); }

class HeadlessClientTest : public ::testing::Test {
 protected:
  XdgHome home;
};

TEST_F(HeadlessClientTest, ServesAssetsListsWindowsAndRefusesRemoteCalls) {
  HeadlessProcess client(home);
  auto asset = client.request({{"asset", "/launcher.html"}});
  ASSERT_TRUE(asset) << client.stderr_text();
  EXPECT_EQ((*asset)["ok"], true);
  EXPECT_EQ((*asset)["mime"], "text/html");

  auto windows = client.request({{"windows", true}});
  ASSERT_TRUE(windows);
  ASSERT_GE((*windows)["value"].size(), 1u);
  bool has_main = false;
  for (const auto& w : (*windows)["value"])
    if (w["label"] == "main") {
      has_main = true;
      EXPECT_EQ(w["url"], "zorvi-app://localhost/index.html");
      EXPECT_EQ(w["min_size"]["width"], 960.0);
    }
  EXPECT_TRUE(has_main);

  auto remote = client.request({{"invoke", "greet"}, {"args", {{"name", "x"}}}, {"url", "https://elsewhere.example/"}});
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["ok"], false);
  EXPECT_EQ((*remote)["error"], "Command greet not allowed by ACL");

  auto unknown = client.request({{"invoke", "greet "}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], "Command greet  not found");

  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

TEST_F(HeadlessClientTest, PlatformAnswersAndBuiltinsFromTheMainPage) {
  HeadlessProcess client(home);
  auto info = client.request({{"invoke", "get_platform_info"}});
  ASSERT_TRUE(info) << client.stderr_text();
  EXPECT_EQ((*info)["ok"], true) << info->dump();

  auto version = client.request({{"invoke", "plugin:app|version"}});
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["value"], "0.88.17");

  auto refused = client.request({{"invoke", "plugin:window|close"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(client.finish(), 0);
}

TEST_F(HeadlessClientTest, EndOfInputQuitsThroughTheExitPath) {
  // The request and the end of input are both waiting before the client starts: they are
  // handled once setup is done, the request first.
  auto r = run_client(home, {"--headless"}, "{\"id\":1,\"windows\":true}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  std::size_t answer = r.out.find("{\"id\":1,\"ok\":true,\"value\":[{\"label\":\"main\"");
  EXPECT_NE(answer, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("{\"service\":\"deep_link\""), answer) << r.out;
  // Setup wrote the native log in the local-data folder.
  EXPECT_TRUE(std::filesystem::exists(home.root() / "data/com.kandro.desktop/logs/zorvi.log")) << r.err;
}

TEST_F(HeadlessClientTest, LinesSentTogetherAreServedInTheirOrderAndNumberedAsSent) {
  // Many lines at once, more than one hand-over to the main thread holds: blank lines count in the
  // numbering, a bad line is answered where it stands, a CRLF line is read as JSON text allows,
  // and the last line is served without its newline.
  std::string input = "\n";
  int next_line = 2;
  constexpr int kCalls = 300, kBadAt = 137;
  std::vector<std::string> expected;
  for (int id = 1; id <= kCalls + 1; ++id) {
    if (id == kBadAt) {
      input += "{\"id\": oops}\n";
      expected.push_back("line " + std::to_string(next_line++));
      input += "   \t\n";
      ++next_line;
    }
    input += "{\"id\":" + std::to_string(id) + ",\"invoke\":\"get_platform\"}";
    if (id <= kCalls) input += id % 3 == 0 ? "\r\n" : "\n";
    expected.push_back("id " + std::to_string(id));
    ++next_line;
  }

  auto r = run_client(home, {"--headless"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> seen;
  std::size_t at = 0;
  for (std::size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto l = Json::parse(r.out.substr(at, nl - at), nullptr, false);
    if (!is_reply(l)) continue;
    if (l["id"].is_null()) {
      EXPECT_EQ(l["ok"], false);
      EXPECT_TRUE(l["error"].get<std::string>().starts_with("the request on line ")) << l.dump();
      seen.push_back("line " + l["line"].dump());
    } else {
      EXPECT_EQ(l["value"], "windows") << l.dump();
      seen.push_back("id " + l["id"].dump());
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(HeadlessClientTest, MalformedLinesGetAnErrorAndTheClientGoesOn) {
  HeadlessProcess client(home);
  client.send(Json("not an object"));
  auto err = client.wait_for([](const Json& l) { return l.contains("ok") && l["ok"] == false; });
  EXPECT_TRUE(err);
  auto ok = client.request({{"windows", true}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(is_reply(*ok));
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::testing
