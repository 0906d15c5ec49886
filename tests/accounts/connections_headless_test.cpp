// Tool connections through the real client on the headless backend: its opener shows the link
// it was asked to open, and the test plays the browser that comes back to the loopback listener.
#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "app/headless_process.h"
#include "base/url_encoding.h"
#include "support/raw_http.h"

namespace zorvi::accounts {
namespace {

using testing::FakeResponse;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

class HeadlessConnectionsTest : public ::testing::Test {
 protected:
  // The fakes are a single shared instance, and the test expects exactly one request at each
  // address, so requests left by an earlier test would spoil the counts.
  void SetUp() override { fakes.reset(); }

  // Signs in through a sign-in link, so that the client holds a session with this ID token.
  void sign_in(HeadlessProcess& client, const std::string& id_token) {
    // All three routes are set before the command is sent, since the client needs their answers
    // while it runs.
    fakes.route(testing::kProdAuthHost, "POST", "/auth/magic-link/verify",
                FakeResponse{200, {}, R"({"signInToken":"sit","emailAddresses":[{"address":"jo@corp.io"}]})"});
    fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
                FakeResponse{200, {}, Json{{"idToken", id_token}, {"refreshToken", "r"}, {"expiresIn", "3600"}}.dump()});
    fakes.route(testing::kProdAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"name":"Jo"})"});
    auto reply = client.request(Json{{"invoke", "auth_magic_link"},
                                     {"args", {{"token", "t"}, {"firebaseApiKey", "k"}, {"dev", false}}}});
    ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
  }

  testing::FakeServices& fakes = testing::FakeServices::get();
  XdgHome home;
};

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(std::string("http://127.0.0.1:").size())));
}

// One client process runs both kinds of connection in turn: the first succeeds and the second
// comes back with an error. The fakes stand in for the services, while the redirects go over real
// sockets to the client's own listener.
TEST_F(HeadlessConnectionsTest, ToolConnectionAndCustomServerSignIn) {
  HeadlessProcess client(home);
  std::string id_token = testing::make_jwt({{"sub", "uid-7"}});
  sign_in(client, id_token);

  fakes.route(testing::kProdApiHost, "GET", "/developer/unifiedto/auth-url/v2",
              FakeResponse{200, {}, R"({"authUrl":"https://connect.example/auth","reconnectIntentId":"ri-1"})"});
  // Sent without waiting for the reply, which comes only after the redirect has been played below.
  // The id picks that reply out from the other lines the client prints.
  client.send(Json{{"id", 1},
                   {"invoke", "unifiedto_connect"},
                   {"args", {{"integrationType", "crm"}, {"agentId", "agent-1"}, {"apiBase", "https://api.kandro.ai"},
                             {"attemptId", "a-1"}}}});
  // Once the link is shown, the client has already fetched it, so the request can be read from the
  // fake's log.
  auto opened = client.wait_for([](const Json& l) { return l.value("service", "") == "opener"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["url"], "https://connect.example/auth");
  auto links = fakes.requests_to(testing::kProdApiHost, "GET", "/developer/unifiedto/auth-url/v2");
  ASSERT_EQ(links.size(), 1u);
  // Shows that the session from sign_in() is the one used for this request.
  EXPECT_EQ(links[0].header("Authorization"), "Bearer " + id_token);
  std::string redirect, state;
  // The client chooses the port and the state itself, so the test learns them from the request it
  // made. Parsing the query also decodes the address, which port_of() needs in plain form.
  for (auto& [key, value] : base::parse_form_urlencoded(links[0].query)) {
    if (key == "successRedirect") redirect = value;
    if (key == "state") state = value;
  }
  auto page = testsupport::raw_http_exchange(
      port_of(redirect), "GET /?state=" + state + "&id=conn-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Connected \u2014 Zorvi</title>"), std::string::npos);
  auto reply = client.wait_for([](const Json& l) { return l.contains("id") && l["id"] == 1; });
  ASSERT_TRUE(reply);
  // The parts come from three places: the connection id from the redirect, the type from the
  // command's arguments, as the redirect named none, and the intent id from the service's answer.
  // Comparing the dump covers the whole value, so an extra key would fail too.
  EXPECT_EQ((*reply)["value"].dump(),
            R"({"connectionId":"conn-1","integrationType":"crm","reconnectIntentId":"ri-1"})");
  // Nothing of the attempt is left to cancel.
  auto cancel = client.request(Json{{"invoke", "unifiedto_cancel_connect"}, {"args", {{"attemptId", "a-1"}}}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["value"], false);

  fakes.route(testing::kProdApiHost, "POST", "/developer/mcp-connections/user/oauth/start",
              FakeResponse{200, {}, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"});
  // The body is passed empty, yet the request read below holds successRedirect and state: the
  // client adds them before it posts. In the first flow they travelled in the query instead.
  client.send(Json{{"id", 2},
                   {"invoke", "custom_mcp_oauth_connect"},
                   {"args", {{"apiBase", "https://api.kandro.ai"}, {"startPath", "/developer/mcp-connections/user/oauth/start"},
                             {"body", Json::object()}, {"attemptId", "m-1"}}}});
  auto mcp_opened = client.wait_for([](const Json& l) { return l.value("service", "") == "opener"; });
  ASSERT_TRUE(mcp_opened);
  // The address also tells this opener line apart from the one of the first connection.
  EXPECT_EQ((*mcp_opened)["url"], "https://idp.example/a");
  auto starts = fakes.requests_to(testing::kProdApiHost, "POST", "/developer/mcp-connections/user/oauth/start");
  ASSERT_EQ(starts.size(), 1u);
  base::Json body = base::Json::parse(starts[0].body);
  auto mcp_page = testsupport::raw_http_exchange(
      port_of(body["successRedirect"]), "GET /?state=" + body["state"].get<std::string>() +
                                            "&error=server_error&ref=mcpx_0123456789ab HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(mcp_page);
  EXPECT_NE(mcp_page->find("<title>Couldn't sign in \u2014 Zorvi</title>"), std::string::npos);
  auto mcp_reply = client.wait_for([](const Json& l) { return l.contains("id") && l["id"] == 2; });
  ASSERT_TRUE(mcp_reply);
  // A sign-in refused by the service is an ordinary value with the outcome "failed", not a command
  // error. The code and the reference arrive just as the redirect carried them.
  EXPECT_EQ((*mcp_reply)["value"].dump(), R"({"outcome":"failed","error":"server_error","reference":"mcpx_0123456789ab"})");

  // Argument mistakes are the shell's.
  auto bad = client.request(Json{{"invoke", "custom_mcp_oauth_connect"},
                                 {"args", {{"apiBase", "https://api.kandro.ai"}, {"startPath", "/x"}}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"], "invalid args `body` for command `custom_mcp_oauth_connect`: command "
                             "custom_mcp_oauth_connect missing required key body");
  // The refused call must not keep the client from finishing with 0.
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::accounts
