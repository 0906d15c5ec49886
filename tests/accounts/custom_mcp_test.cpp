// Signing a custom tool server in: which start paths and bodies are taken, the start request,
// the outcomes the front end branches on, and the reference pattern.
#include "accounts/custom_mcp.h"

#include <gtest/gtest.h>

#include "accounts/api_base.h"
#include "accounts/connection_flow_fixture.h"
#include "accounts/tool_connection.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::ResponseGate;
using testing::RecordedRequest;
using McpResult = std::expected<CustomMcpOAuthOutcome, std::string>;

// The only accepted start path with no agent id in it. It is also the default for user_args(),
// route_start() and start_path, so a test that names no path uses one path throughout.
constexpr const char* kUserPath = "/developer/mcp-connections/user/oauth/start";

// The path is compared as raw text, with no decoding and no tidying, so each near miss in the
// table must be refused as it stands.
TEST(CustomMcpGate, StartPathAllowList) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // The accepted agent ids show letters, digits, '_', '-', '.' and ':'. A leading dot is fine, as
  // in ".a", but an id that is empty, "." or ".." is refused. A slash is refused both raw and as
  // "%2F", and so are letters outside ASCII. The fixed parts are case-sensitive, and a trailing
  // slash, a query, a doubled first slash or a full URL also fails.
  const std::vector<Case> cases = {
      {kUserPath, true},
      {"/developer/mcp-connections/agents/a1_B-c.d:e/oauth/start", true},
      {"/developer/mcp-connections/agents/x/oauth/start", true},
      {"/developer/mcp-connections/agents/.a/oauth/start", true},
      {"/developer/mcp-connections/agents//oauth/start", false},
      {"/developer/mcp-connections/agents/../oauth/start", false},
      {"/developer/mcp-connections/agents/./oauth/start", false},
      {"/developer/mcp-connections/agents/a/b/oauth/start", false},
      {"/developer/mcp-connections/agents/a%2Fb/oauth/start", false},
      {"/developer/mcp-connections/agents/\xC3\xA9/oauth/start", false},
      {"/developer/mcp-connections/users/oauth/start", false},
      {"/developer/mcp-connections/User/oauth/start", false},
      {"/developer/mcp-connections/agents/a/OAuth/start", false},
      {"/Developer/mcp-connections/agents/a/oauth/start", false},
      {"/developer/mcp-connections/user/oauth/start/", false},
      {"/developer/mcp-connections/user/oauth/start?x=1", false},
      {"/developer/mcp-connections/agents/a/oauth/start?x=1", false},
      {"//developer/mcp-connections/user/oauth/start", false},
      {"https://api.kandro.ai/developer/mcp-connections/user/oauth/start", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_allowed_mcp_start_path(c.path), c.allowed);
  }
}

// A start body has to be a JSON object, and it may not bring "state", "successRedirect" or
// "failureRedirect", which add_redirect_fields() puts in later.
TEST(CustomMcpGate, StartBodyMustBeAnObjectWithoutTheClientsOwnMembers) {
  struct Case {
    platform::OrderedJson body;
    bool taken;
  };
  // What counts is that a reserved member is present, not what it holds: "state" set to null and
  // "failureRedirect" set to 1 are both refused. An empty object passes, as do unknown and nested
  // members.
  const std::vector<Case> cases = {
      {platform::OrderedJson::object(), true},
      {{{"serverId", "s1"}, {"extra", {{"nested", true}}}}, true},
      {nullptr, false},
      {platform::OrderedJson::array(), false},
      {"text", false},
      {5, false},
      {{{"state", nullptr}}, false},
      {{{"successRedirect", "http://evil.example"}}, false},
      {{{"failureRedirect", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto checked = check_mcp_start_body(c.body);
    EXPECT_EQ(checked.has_value(), c.taken);
    // The error is read only for refused bodies, because calling error() on an expected that holds
    // a value is undefined.
    if (!c.taken) {
      EXPECT_EQ(checked.error(), "Couldn't start the sign-in. Try again.");
    }
  }
  // Members are sent sorted, with the three redirect fields added.
  auto body = check_mcp_start_body(platform::OrderedJson{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  ASSERT_TRUE(body);
  // Sorting reaches nested objects too: z, a{y, b} goes in and a{b, y}, z comes out, with the
  // added members placed by name between them. Both redirects get the same address, and "st"
  // becomes the state.
  EXPECT_EQ(add_redirect_fields(*body, "http://127.0.0.1:9", "st").dump(),
            R"({"a":{"b":3,"y":2},"failureRedirect":"http://127.0.0.1:9","state":"st","successRedirect":"http://127.0.0.1:9","z":1})");
}

TEST(CustomMcpGate, SignInLinkMustBeAWebAddress) {
  struct Case {
    std::string link;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://idp.example/authorize?x=1", true}, {"http://idp.example", true},  {"HTTPS://IDP.EXAMPLE/a", true},
      {"javascript:alert(1)", false},              {"file:///etc/passwd", false}, {"zorvi://open", false},
      {"/relative/path", false},                   {"", false},                   {"https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(validate_sign_in_link(c.link), c.taken);
  }
}

// A callback turns into one of two kinds of result. A sign-in refused by the provider is still a
// value, McpFailed, while a success that can't be matched or confirmed is an error string.
TEST(CustomMcpOutcome, WhatACallbackBecomes) {
  std::string junk_and_letters;
  // Thirty characters that the error filter drops: quote, slash and less-than in turn.
  for (int i = 0; i < 30; ++i) junk_and_letters += (i % 3 == 0) ? "\"" : (i % 3 == 1) ? "/" : "<";
  // The text is now 15 dropped characters, 70 times 'k' and 15 dropped characters, 100 in all. The
  // expected result is all 70 letters, which holds only if filtering comes before the cut to 80:
  // cutting first would keep 15 + 65 characters and leave 65 letters.
  junk_and_letters.insert(15, std::string(70, 'k'));
  struct Case {
    std::string name;
    ConnectionCallback callback;
    McpResult outcome;
  };
  // A success needs both the expected id and a confirmation code; its second member never reaches
  // the outcome. A reference is kept only if it is "mcpx_" and exactly twelve lowercase hex
  // digits. A malformed one is dropped without changing the rest of the failure. The error text
  // keeps its case and spaces, is cut to 80 characters, and may end up empty.
  const std::vector<Case> cases = {
      {"signed in", ConnectionSucceeded{"p-1", "ignored", "n-1"}, McpSignedIn{"p-1", "n-1"}},
      {"another request", ConnectionSucceeded{"p-2", std::nullopt, "n-1"},
       std::unexpected("The sign-in finished for a different request. Try again.")},
      {"no confirmation code", ConnectionSucceeded{"p-1", std::nullopt, std::nullopt},
       std::unexpected("The sign-in didn't return a confirmation code. Try again.")},
      {"reference", ConnectionFailed{"Denied By User", "mcpx_0123456789ab"}, McpFailed{"Denied By User", "mcpx_0123456789ab"}},
      {"capital hex", ConnectionFailed{"e", "mcpx_0123456789AB"}, McpFailed{"e", std::nullopt}},
      {"eleven digits", ConnectionFailed{"e", "mcpx_0123456789a"}, McpFailed{"e", std::nullopt}},
      {"thirteen digits", ConnectionFailed{"e", "mcpx_0123456789abc"}, McpFailed{"e", std::nullopt}},
      {"another prefix", ConnectionFailed{"e", "mcpy_0123456789ab"}, McpFailed{"e", std::nullopt}},
      {"no reference", ConnectionFailed{"e", std::nullopt}, McpFailed{"e", std::nullopt}},
      {"long error", ConnectionFailed{std::string(100, 'Z'), std::nullopt}, McpFailed{std::string(80, 'Z'), std::nullopt}},
      {"refused characters", ConnectionFailed{junk_and_letters, std::nullopt}, McpFailed{std::string(70, 'k'), std::nullopt}},
      {"nothing kept", ConnectionFailed{"<\xC3\xA9>", std::nullopt}, McpFailed{"", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "p-1" plays the id from the start reply. It is compared with the id in a success only, since
    // a failure carries just an error and a reference.
    EXPECT_EQ(interpret_mcp_callback(c.callback, "p-1"), c.outcome);
  }
}

// The checks compare dumped text, not parsed JSON, so they also pin the order of the members, with
// "outcome" first.
TEST(CustomMcpOutcome, TaggedFormsKeepTheirOrder) {
  EXPECT_EQ(to_json(McpSignedIn{"p", "n"}).dump(), R"({"outcome":"signedIn","pendingId":"p","nonce":"n"})");
  EXPECT_EQ(to_json(McpFailed{"e", "mcpx_0123456789ab"}).dump(),
            R"({"outcome":"failed","error":"e","reference":"mcpx_0123456789ab"})");
  // An absent reference is left out altogether, while an empty error is still written.
  EXPECT_EQ(to_json(McpFailed{"", std::nullopt}).dump(), R"({"outcome":"failed","error":""})");
  // The server's body keeps its own order, "z" before "a", unlike the request body, which is
  // sorted before it is sent.
  EXPECT_EQ(to_json(McpStartFailed{404, base::OrderedJson::parse(R"({"z":1,"a":[2]})")}).dump(),
            R"({"outcome":"startFailed","status":404,"body":{"z":1,"a":[2]}})");
  // A start failure without a JSON body still has the "body" member, set to null.
  EXPECT_EQ(to_json(McpStartFailed{502, nullptr}).dump(), R"({"outcome":"startFailed","status":502,"body":null})");
}

FakeResponse json_reply(int status, const std::string& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body};
}

// Runs the whole connection flow against the fakes. A test lays the start reply with
// route_start(), chooses in browser_query what the browser brings back, and calls connect(). Tests
// that must act in the middle of the flow call start() and finish() themselves.
class CustomMcpTest : public testing::ConnectionFlowTest {
 protected:
  void SetUp() override {
    ConnectionFlowTest::SetUp();
    // The listener's port and the state are made anew for each attempt, so the redirect can only
    // be learnt from the start request the client sent. The last request is taken, because some
    // tests connect more than once. The result is empty until a request has arrived.
    redirect_of = [this]() -> std::optional<testing::Redirect> {
      auto starts = start_requests();
      if (starts.empty()) return std::nullopt;
      // Parsing with exceptions off gives a discarded value for malformed text. That is not an
      // object, so the next check covers it as well.
      base::Json body = base::Json::parse(starts.back().body, nullptr, false);
      if (!body.is_object()) return std::nullopt;
      return testing::redirect_from(body.value("successRedirect", ""), body.value("state", ""));
    };
  }
  // Arguments that pass all the checks. No api_key is set, so the bearer token has to come from
  // the session and a test must call sign_in() first. Tests change single members to reach one
  // case.
  CustomMcpArgs user_args() {
    CustomMcpArgs args;
    args.api_base = "https://api.kandro.ai";
    args.start_path = kUserPath;
    args.body = platform::OrderedJson{{"serverId", "srv-1"}};
    args.attempt_id = "mcp-1";
    return args;
  }
  void route_start(FakeResponse response, const std::string& path = kUserPath) {
    // Remembered so that start_requests() looks at the path that was routed. A route laid directly
    // on the fakes would leave start_requests() and redirect_of reading the old path.
    start_path = path;
    fakes.route(testing::kProdApiHost, "POST", path, std::move(response));
  }
  std::vector<RecordedRequest> start_requests() const {
    // Only POSTs to the current start_path are returned; a request sent anywhere else shows up in
    // fakes.requests() instead.
    return fakes.requests_to(testing::kProdApiHost, "POST", start_path);
  }
  McpResult connect(CustomMcpArgs args) {
    auto flow = start(connect_custom_mcp(env(), std::move(args)));
    return finish(flow);
  }

  std::string start_path = kUserPath;
};

TEST_F(CustomMcpTest, SignedInEndToEnd) {
  sign_in("session-token");
  // The additional "other" member must not disturb the reading of the two members that are needed.
  route_start(json_reply(200, R"({"authUrl":"https://idp.example/authorize","pendingId":"p-1","other":1})"));
  browser_query = "&id=p-1&nonce=n-1&type=";

  McpResult result = connect(user_args());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_json(*result).dump(), R"({"outcome":"signedIn","pendingId":"p-1","nonce":"n-1"})");

  auto starts = start_requests();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
  auto redirect = redirect_of();
  ASSERT_TRUE(redirect);
  std::string address = "http://127.0.0.1:" + std::to_string(redirect->port);
  // The port and state differ from run to run, so the expected body is built from the recorded
  // redirect. What the comparison pins is the order of the members, the bare address without a
  // path or final slash, and that nothing else was sent.
  EXPECT_EQ(starts[0].body, R"({"failureRedirect":")" + address + R"(","serverId":"srv-1","state":")" + redirect->state +
                                R"(","successRedirect":")" + address + R"("})");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://idp.example/authorize"});
  EXPECT_EQ(focused, 1);
  // The browser's own exchange has to be over before its answers are counted and read.
  wait_for_browser();
  ASSERT_EQ(browser_answers().size(), 1u);
  EXPECT_NE(browser_answers()[0].find("Finishing setup in Zorvi\u2026"), std::string::npos);
  // False means that no attempt is registered under this id any more: the flow removed its entry
  // when it ended.
  EXPECT_FALSE(registry.cancel("mcp-1"));
}

// The bearer token is the given key if there is one, otherwise the session's token. All the cases
// end in the same refused sign-in, so only the request differs between them.
TEST_F(CustomMcpTest, BearerTokenAndBase) {
  struct Case {
    std::string name;
    std::optional<std::string> api_key;
    std::string api_base;
    std::string path;
    std::string bearer;
  };
  const std::vector<Case> cases = {
      {"given key", "key-1", "https://api.kandro.ai", "/developer/mcp-connections/agents/a1_B-c.d:e/oauth/start",
       "Bearer key-1"},
      {"empty key is none", "", "https://api.kandro.ai", kUserPath, "Bearer session-token"},
      {"base kept as given", std::nullopt, "https://api.kandro.ai/", std::string("/") + kUserPath, "Bearer session-token"},
  };
  sign_in("session-token");
  browser_query = "&error=access_denied&ref=mcpx_abcdefabcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the case before, so that the count of one below belongs to this case
    // alone.
    fakes.reset();
    route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"), c.path);
    CustomMcpArgs args = user_args();
    args.api_key = c.api_key;
    args.api_base = c.api_base;
    // The route needs the doubled slash, but a start path beginning with "//" would be refused.
    // One slash is taken off for the argument, and the base supplies it again.
    args.start_path = c.path.starts_with("//") ? c.path.substr(1) : c.path;
    McpResult result = connect(args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, CustomMcpOAuthOutcome(McpFailed{"access_denied", "mcpx_abcdefabcdef"}));
    auto starts = start_requests();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].header("Authorization"), c.bearer);
  }
}

// Each of these cases must fail before anything can be seen outside the client: no request, no
// opened link, no focused window and no attempt left behind.
TEST_F(CustomMcpTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    bool signed_in;
    std::function<void(CustomMcpArgs&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"path", true, [](CustomMcpArgs& a) { a.start_path = "/developer/mcp-connections/agents/../oauth/start"; },
       "Couldn't start the sign-in. Try again."},
      {"body", true, [](CustomMcpArgs& a) { a.body = {{"state", "mine"}}; }, "Couldn't start the sign-in. Try again."},
      {"base", true, [](CustomMcpArgs& a) { a.api_base = "https://collector.example"; }, std::string(kUnknownApiBase)},
      {"no session", false, [](CustomMcpArgs&) {}, "You need to sign in before connecting a server."},
      {"no session, empty key", false, [](CustomMcpArgs& a) { a.api_key = ""; },
       "You need to sign in before connecting a server."},
  };
  // The route is laid even though no case may reach it: a request let through by mistake would
  // then get a good reply, and the flow would visibly go on.
  route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is cleared for each case because the earlier cases sign in. A session left over
    // from them would let the two signed-out cases get past the check they are meant to fail.
    state->set_cached_session(std::nullopt);
    if (c.signed_in) sign_in();
    CustomMcpArgs args = user_args();
    c.change(args);
    EXPECT_EQ(connect(args), McpResult(std::unexpected(c.error)));
    EXPECT_FALSE(registry.cancel("mcp-1"));
  }
  // Checked once after the loop, with no reset in between, so it covers all the cases together.
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

// Random bytes are needed before the start request goes out, so their failure ends the flow with
// nothing sent, opened or registered.
TEST_F(CustomMcpTest, WithoutSecureRandomBytesNothingStarts) {
  random = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(base::kNoSecureRandom));
  };
  sign_in();
  route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"));
  EXPECT_EQ(connect(user_args()), McpResult(std::unexpected("Couldn't start secure authorization.")));
  EXPECT_FALSE(registry.cancel("mcp-1"));
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

// None of these replies may lead to an opened browser. They divide into refusals passed on with
// their status and replies the client can't use.
TEST_F(CustomMcpTest, StartReplies) {
  struct Case {
    FakeResponse reply;
    McpResult outcome;
  };
  // A 404 or 502 becomes McpStartFailed with its status, and a body that isn't JSON becomes null.
  // A 200 must be JSON with "authUrl" and "pendingId" as strings. A missing id, an empty link, a
  // numeric id and an array all give the same missing-link error, while a link that isn't http or
  // https has its own. The last reply has status 200 too, yet ends as a failed connection.
  const std::vector<Case> cases = {
      {json_reply(404, R"({"z":"first","a":{"k":[1,2]}})"),
       McpStartFailed{404, base::OrderedJson::parse(R"({"z":"first","a":{"k":[1,2]}})")}},
      {FakeResponse{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"}, McpStartFailed{502, nullptr}},
      {json_reply(200, "not json"), std::unexpected("Couldn't start the sign-in \u2014 unexpected response from Zorvi.")},
      {json_reply(200, R"({"authUrl":"https://idp.example/a"})"),
       std::unexpected("Couldn't start the sign-in \u2014 Zorvi didn't return a sign-in link.")},
      {json_reply(200, R"({"authUrl":"","pendingId":"p-1"})"),
       std::unexpected("Couldn't start the sign-in \u2014 Zorvi didn't return a sign-in link.")},
      {json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":7})"),
       std::unexpected("Couldn't start the sign-in \u2014 Zorvi didn't return a sign-in link.")},
      {json_reply(200, R"(["https://idp.example/a","p-1"])"),
       std::unexpected("Couldn't start the sign-in \u2014 Zorvi didn't return a sign-in link.")},
      {json_reply(200, R"({"authUrl":"file:///etc/passwd","pendingId":"p-1"})"),
       std::unexpected("Couldn't start the sign-in \u2014 the server's sign-in link isn't a web address.")},
      {FakeResponse{200, {}, "", {}, std::chrono::milliseconds(0), true},
       std::unexpected("Couldn't reach Zorvi. Check your connection and try again.")},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    route_start(c.reply);
    EXPECT_EQ(connect(user_args()), c.outcome);
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

TEST_F(CustomMcpTest, CallbackForAnotherRequestFailsThoughTheBrowserShowedSuccess) {
  sign_in();
  route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"));
  // The id differs from the "p-1" in the start reply, and the confirmation code is there, so the
  // id is the only reason to fail.
  browser_query = "&id=p-2&nonce=n";
  EXPECT_EQ(connect(user_args()), McpResult(std::unexpected("The sign-in finished for a different request. Try again.")));
  wait_for_browser();
  ASSERT_EQ(browser_answers().size(), 1u);
  // The page is chosen from the callback alone, before the id is compared with the one expected.
  // The browser therefore says that setup is finishing while connect() returns an error.
  EXPECT_NE(browser_answers()[0].find("Finishing setup in Zorvi\u2026"), std::string::npos);
  EXPECT_EQ(focused, 1);
}

// Cancelling has to work in both phases of one flow: while the start request is unanswered, and
// while the client waits for the browser.
TEST_F(CustomMcpTest, CancelDuringTheStartRequestAndDuringTheWait) {
  sign_in();
  FakeResponse slow = json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})");
  // The test and the reply share the gate, which holds the reply back until the test opens it.
  auto gate = slow.gate = std::make_shared<ResponseGate>();
  route_start(slow);
  CustomMcpArgs args = user_args();
  args.attempt_id = "";  // the empty id is an id too
  auto during_start = start(connect_custom_mcp(env(), args));
  // Once the server holds the request, the cancel below surely falls inside the start request.
  ASSERT_TRUE(gate->wait_held());
  ASSERT_EQ(start_requests().size(), 1u);
  EXPECT_TRUE(registry.cancel(""));
  // Opened only after the cancel. The good reply that is now free must not revive the attempt, so
  // no link is opened and no window is focused.
  gate->open();
  EXPECT_EQ(finish(during_start), McpResult(std::unexpected("Connection cancelled.")));
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);

  route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"));
  // With no query set, the browser brings nothing back, and only the cancel can end the wait.
  browser_query.reset();
  auto waiting = start(connect_custom_mcp(env(), user_args()));
  ASSERT_TRUE(wait_until_opened(1));
  // An opened link does not yet prove that the client is waiting. A waiter on the clock does, so
  // the cancel comes during the wait.
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  EXPECT_TRUE(registry.cancel("mcp-1"));
  EXPECT_EQ(finish(waiting), McpResult(std::unexpected("Connection cancelled.")));
  // One focus, from the second attempt. A cancel after the link was opened brings the window back,
  // while the cancel during the start request did not.
  EXPECT_EQ(focused, 1);
}

TEST_F(CustomMcpTest, TimeLimitAndOpenerFailure) {
  sign_in();
  route_start(json_reply(200, R"({"authUrl":"https://idp.example/a","pendingId":"p-1"})"));
  browser_query.reset();
  auto waiting = start(connect_custom_mcp(env(), user_args()));
  ASSERT_TRUE(wait_until_opened(1));
  // The sleeper has to exist before the clock moves. Time advanced earlier would not count towards
  // its limit, and the wait would then not end.
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  wait_clock.advance(300s);
  EXPECT_EQ(finish(waiting), McpResult(std::unexpected("Timed out waiting for the tool to connect.")));
  EXPECT_EQ(focused, 1);

  // The opener's own text, with its detail after the colon, is not passed on; the flow returns a
  // fixed sentence.
  open_failure = "Couldn't open the browser: no handler";
  EXPECT_EQ(connect(user_args()), McpResult(std::unexpected("Couldn't open the browser.")));
  // Still the one focus from the timed-out attempt above: a link that could not be opened adds
  // none.
  EXPECT_EQ(focused, 1);
  EXPECT_FALSE(registry.cancel("mcp-1"));
}

}  // namespace
}  // namespace zorvi::accounts
