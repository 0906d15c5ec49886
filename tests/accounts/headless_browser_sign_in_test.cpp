// A browser sign-in through the real client on the headless backend: the test reads the page the
// opener was given, plays the browser's redirect to the loopback listener, and the TLS fakes
// stand in for Microsoft, the authentication service and Firebase.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "accounts/accounts_fixture.h"
#include "accounts/loopback_redirect.h"
#include "app/headless_process.h"
#include "base/url_encoding.h"
#include "support/raw_http.h"

namespace zorvi::accounts {
namespace {

using testing::FakeResponse;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// Gives the decoded value of the first member with this key. A missing key, or a URL without a
// query, gives an empty string, so callers can't tell absent from empty.
std::string query_value(const std::string& url, std::string_view key) {
  auto question = url.find('?');
  if (question == std::string::npos) return {};
  for (auto& [k, v] : base::parse_form_urlencoded(std::string_view(url).substr(question + 1)))
    if (k == key) return v;
  return {};
}

TEST(HeadlessBrowserSignIn, MicrosoftSignInThroughTheOpener) {
  auto& fakes = testing::FakeServices::get();
  fakes.reset();
  // Shared with the route, which the server thread may still hold after the test body has ended.
  struct Expected {
    // The route's handler runs on the server's thread while the test body writes the challenge, so
    // both sides take the lock.
    std::mutex mu;
    std::string challenge;
  };
  auto expected = std::make_shared<Expected>();
  // This fake checks the PKCE pair as a real token endpoint would: it derives the challenge from
  // the verifier it receives and compares it with the one in the opened URL. A mismatch answers
  // 400, and the sign-in below would fail.
  fakes.route_with(testing::kMicrosoftLoginHost, "POST", "/common/oauth2/v2.0/token",
                   [expected](const testing::RecordedRequest& request) {
                     std::string verifier;
                     for (auto& [k, v] : base::parse_form_urlencoded(request.body))
                       if (k == "code_verifier") verifier = v;
                     std::lock_guard lock(expected->mu);
                     if (pkce_challenge(verifier) != expected->challenge) return FakeResponse{400, {}, "bad verifier"};
                     return FakeResponse{200, {}, R"({"id_token":"ms-id"})"};
                   });
  fakes.route(testing::kProdAuthHost, "POST", "/auth/oauth", FakeResponse{200, {}, R"({"signInToken":"sit"})"});
  // The expected "uid-ms" occurs only in this token's "sub", so the uid in the replies further
  // down must have been read from the token.
  std::string id_token = testing::make_jwt({{"sub", "uid-ms"}});
  fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
              FakeResponse{200, {}, Json{{"idToken", id_token}, {"refreshToken", "r"}, {"expiresIn", "3600"}}.dump()});
  fakes.route(testing::kProdAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"email":"jo@corp.io"})"});

  XdgHome home;
  HeadlessProcess client(home);
  // Takes the focus away from the main window first. Without this, the focus check near the end
  // could pass even if the sign-in never brought the window forward.
  ASSERT_TRUE(client.request(Json{{"window_event", "focus_lost"}, {"window", "main"}}));
  // Sent without waiting for a reply: the command answers only after the redirect, which this test
  // has to play itself.
  client.send(Json{{"id", 1},
                   {"invoke", "microsoft_sign_in"},
                   {"args", {{"config", {{"clientId", "client-1"}, {"firebaseApiKey", "k"}}}, {"dev", false}, {"attemptId", "e2e"}}}});
  auto opened = client.wait_for([](const Json& line) { return line.value("service", "") == "opener"; });
  ASSERT_TRUE(opened);
  std::string url = (*opened)["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=client-1&"));
  {
    std::lock_guard lock(expected->mu);
    // Must be stored before the redirect is played, because the code in that redirect sets off the
    // token request that reads it.
    expected->challenge = query_value(url, "code_challenge");
  }
  std::string redirect = query_value(url, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:"));
  auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));

  // Browsers ask for an icon on their own. That request gets the not-found answer and must not use
  // up the listener, which the next request still needs.
  auto icon = testsupport::raw_http_exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, kLoopbackNotFound);
  auto page = testsupport::raw_http_exchange(port, "GET /?code=abc&session_state=x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n"));

  // Picks the reply by its id, as the client also writes other lines, such as the opener's.
  auto reply = client.wait_for([](const Json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ((*reply)["value"], (Json{{"apiKey", id_token}, {"uid", "uid-ms"}}));
  auto windows = client.request(Json{{"windows", true}});
  ASSERT_TRUE(windows);
  // Starts as false, so a list without a "main" window fails the check as well.
  bool main_focused = false;
  for (const auto& w : (*windows)["value"])
    if (w["label"] == "main") main_focused = w["focused"].get<bool>();
  EXPECT_TRUE(main_focused) << windows->dump();
  auto session = client.request(Json{{"invoke", "get_stored_session"}, {"args", Json::object()}});
  ASSERT_TRUE(session);
  // The email comes from the profile reply, the only fake that gives one.
  EXPECT_EQ((*session)["value"], (Json{{"apiKey", id_token}, {"email", "jo@corp.io"}, {"uid", "uid-ms"}}));
  // The attempt is over: nothing is left to cancel.
  auto cancel = client.request(Json{{"invoke", "cancel_oauth_sign_in"}, {"args", {{"attemptId", "e2e"}}}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["value"], false);
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::accounts
