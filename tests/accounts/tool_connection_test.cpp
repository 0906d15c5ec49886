// Connecting a tool: the link request, the browser's round trip to the loopback listener, the
// answers and failures, cancelling, and the failure report of an agent's connection.
#include "accounts/tool_connection.h"

#include <gtest/gtest.h>

#include "accounts/api_base.h"
#include "accounts/connection_errors.h"
#include "accounts/connection_flow_fixture.h"
#include "base/url_encoding.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::ResponseGate;
using testing::RecordedRequest;
using ConnectResult = std::expected<IntegrationConnectResult, std::string>;

// Runs connect_tool against a fake API server and a simulated browser, then checks the result
// along with the recorded requests, the opened addresses and the count in focused. A test signs
// in, routes a link reply, sets the query the browser is to bring back, and starts the flow. The
// two halves meet in redirect_of, which recovers the listener's address and state token from the
// link request the server recorded. The registry, background and focused outlive a single attempt,
// so tests that run several attempts must clear them or allow for what is already there.
constexpr const char* kAgentPath = "/developer/unifiedto/auth-url/v2";
constexpr const char* kReportPath = "/developer/unifiedto/auth-failure";
const std::string kProdApi = "https://api.kandro.ai";

// Fills in status, headers and body only. A test that has to hold a reply back sets its gate
// afterwards.
FakeResponse json_reply(int status, const std::string& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body};
}

// Ties the fixture to the link request. link_requests filters on link_host and link_path, so a
// link has to be routed through route_link; otherwise redirect_of looks in the wrong place and
// finds no redirect.
class ToolConnectionTest : public testing::ConnectionFlowTest {
 protected:
  void SetUp() override {
    ConnectionFlowTest::SetUp();
    // Evaluated when called, not here, so it sees the newest link request and gives nullopt until
    // one has arrived.
    redirect_of = [this]() -> std::optional<testing::Redirect> {
      auto links = link_requests();
      if (links.empty()) return std::nullopt;
      std::string redirect, state_token;
      // The parsed values are already decoded, so redirect is a plain address. Reading
      // successRedirect is enough for failures too, because the request carries the same address
      // as failureRedirect.
      for (auto& [key, value] : base::parse_form_urlencoded(links.back().query)) {
        if (key == "successRedirect") redirect = value;
        if (key == "state") state_token = value;
      }
      return testing::redirect_from(redirect, state_token);
    };
  }

  // A valid agent-scope request that each case then alters. The attempt id is fixed so that a test
  // can cancel the attempt, or look for its entry, under "attempt-1".
  ToolConnectionArgs agent_args() {
    ToolConnectionArgs args;
    args.integration_type = "crm";
    args.agent_id = "agent-1";
    args.api_base = kProdApi;
    args.attempt_id = "attempt-1";
    return args;
  }
  // Remembers host and path as well as routing them, so a later call also changes which requests
  // link_requests returns.
  void route_link(const std::string& path, FakeResponse response, const std::string& host = testing::kProdApiHost) {
    link_host = host;
    link_path = path;
    fakes.route(host, "GET", path, std::move(response));
  }
  std::vector<RecordedRequest> link_requests() const { return fakes.requests_to(link_host, "GET", link_path); }
  // Runs the flow to its end before returning. A test that has to act in the middle of an attempt
  // calls start and finish itself.
  ConnectResult connect(ToolConnectionArgs args) {
    auto flow = start(connect_tool(env(), std::move(args)));
    return finish(flow);
  }
  // The one report the flow left running, run to its end.
  std::vector<RecordedRequest> run_reports() {
    for (auto& task : background) testing::run_to_end(std::move(task));
    // Moved-from tasks still take up places in the vector. Without the clear, the next case would
    // count them as reports of its own.
    background.clear();
    return fakes.requests_to(testing::kProdApiHost, "POST", kReportPath);
  }

  std::string link_host = testing::kProdApiHost;
  std::string link_path = kAgentPath;
};

TEST_F(ToolConnectionTest, AgentConnectionEndToEnd) {
  sign_in("id-token-1");
  route_link(kAgentPath, json_reply(200, R"({"authUrl":"https://connect.example/auth?x=1","reconnectIntentId":"ri-1"})"));
  // The type in the redirect, once decoded, wins over the requested "crm": the result below says
  // "hub spot". Where the redirect names no type, the requested one is used.
  browser_query = "&id=conn-1&type=hub%20spot";

  ConnectResult result = connect(agent_args());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_json(*result).dump(), R"({"connectionId":"conn-1","integrationType":"hub spot","reconnectIntentId":"ri-1"})");

  auto links = link_requests();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].header("Authorization"), "Bearer id-token-1");
  EXPECT_TRUE(links[0].body.empty());
  auto redirect = redirect_of();
  ASSERT_TRUE(redirect);
  std::string address = base::form_urlencode_byte_string("http://127.0.0.1:" + std::to_string(redirect->port));
  // Compared as one string, so the order of the parameters is fixed along with their values.
  EXPECT_EQ(links[0].query, "integrationType=crm&successRedirect=" + address + "&failureRedirect=" + address +
                                "&state=" + redirect->state + "&agentId=agent-1");
  // ScopeChoosesThePathAndWhatIsSent relies on this length to cut the query just after the token.
  EXPECT_EQ(redirect->state.size(), 43u);

  EXPECT_EQ(opened(), std::vector<std::string>{"https://connect.example/auth?x=1"});
  EXPECT_EQ(focused, 1);
  // The result can be ready before the browser has read its page, so the answers are looked at
  // only after this wait.
  wait_for_browser();
  ASSERT_EQ(browser_answers().size(), 1u);
  EXPECT_NE(browser_answers()[0].find("<title>Connected \u2014 Zorvi</title>"), std::string::npos);
  // The attempt's entry went with it; the listener too.
  EXPECT_FALSE(registry.cancel("attempt-1"));
  EXPECT_FALSE(testsupport::raw_http_exchange(redirect->port, "GET /?state=x HTTP/1.1\r\n\r\n", 2s));
  EXPECT_TRUE(background.empty());
}

// An organisation id comes first, then user scope, then the agent. Only agent scope adds agentId
// to the query, so the other scopes expect an empty tail. Present but empty is not the same as
// absent: an empty organisation still picks the organisation path and leaves a double slash, and
// an empty replaces_connection_id is still sent.
TEST_F(ToolConnectionTest, ScopeChoosesThePathAndWhatIsSent) {
  struct Case {
    std::string name;
    std::function<void(ToolConnectionArgs&)> change;
    std::string host;
    std::string path;
    std::string query_tail;  // after the state
  };
  const std::vector<Case> cases = {
      {"organisation wins over user scope and agent",
       [](ToolConnectionArgs& a) {
         // In the path the slash and the space become %2F and %20, so the id stays one segment.
         // The query uses form encoding instead, where "old 1" becomes old+1.
         a.org_id = "org/1 x";
         a.user_scope = true;
       },
       testing::kProdApiHost, "/developer/unifiedto/org-connection/org%2F1%20x/auth-url/v2", ""},
      {"empty organisation", [](ToolConnectionArgs& a) { a.org_id = ""; }, testing::kProdApiHost,
       "/developer/unifiedto/org-connection//auth-url/v2", ""},
      {"user scope needs no agent",
       [](ToolConnectionArgs& a) {
         a.user_scope = true;
         a.agent_id.reset();
       },
       testing::kProdApiHost, "/developer/unifiedto/user-connection/auth-url/v2", ""},
      {"replacing, even with an empty id", [](ToolConnectionArgs& a) { a.replaces_connection_id = ""; },
       testing::kProdApiHost, kAgentPath, "&agentId=agent-1&replacesConnectionId="},
      {"replacing an id", [](ToolConnectionArgs& a) { a.replaces_connection_id = "old 1"; }, testing::kProdApiHost,
       kAgentPath, "&agentId=agent-1&replacesConnectionId=old+1"},
      {"dots beside other characters are a plain name", [](ToolConnectionArgs& a) { a.org_id = "..."; },
       testing::kProdApiHost, "/developer/unifiedto/org-connection/.../auth-url/v2", ""},
      {"a leading dot is a plain name", [](ToolConnectionArgs& a) { a.org_id = ".org"; }, testing::kProdApiHost,
       "/developer/unifiedto/org-connection/.org/auth-url/v2", ""},
      {"development base, its trailing slash kept", [](ToolConnectionArgs& a) { a.api_base = "https://api.dev.kandro.ai/"; },
       testing::kDevApiHost, std::string("/") + kAgentPath, "&agentId=agent-1"},
  };
  sign_in();
  // Carries no type, so every result below falls back to the requested "crm".
  browser_query = "&id=c1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's requests so that the size check below counts this case alone. The
    // route has to be set after it.
    fakes.reset();
    route_link(c.path, json_reply(200, R"({"authUrl":"https://connect.example/a","reconnectIntentId":7})"), c.host);
    ToolConnectionArgs args = agent_args();
    c.change(args);
    ConnectResult result = connect(args);
    ASSERT_TRUE(result) << result.error();
    // A reconnect intent that is not text is left out.
    EXPECT_EQ(to_json(*result).dump(), R"({"connectionId":"c1","integrationType":"crm"})");
    auto links = link_requests();
    ASSERT_EQ(links.size(), 1u);
    std::string query = links[0].query;
    std::size_t state_at = query.find("&state=");
    ASSERT_NE(state_at, std::string::npos);
    // Skips the 7 characters of "&state=" and the 43 of the token, leaving what follows the state.
    // For the plain agent case that is "&agentId=agent-1".
    EXPECT_EQ(query.substr(state_at + 7 + 43), c.query_tail);
  }
}

TEST_F(ToolConnectionTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    bool signed_in;
    std::function<void(ToolConnectionArgs&)> change;
    std::string error;
  };
  // The base addresses differ from a known one in host, scheme, path or user information. In the
  // last, the text before the @ is user information and the host is collector.example, so
  // comparing only the beginning would not tell it apart.
  std::vector<Case> cases = {
      {"agent scope without an agent", true, [](ToolConnectionArgs& a) { a.agent_id.reset(); }, std::string(kUnknownAgent)},
      {"agent scope with an empty agent", true, [](ToolConnectionArgs& a) { a.agent_id = ""; }, std::string(kUnknownAgent)},
      {"not signed in", false, [](ToolConnectionArgs&) {}, std::string(kSignInBeforeTool)},
      {"another host", true, [](ToolConnectionArgs& a) { a.api_base = "https://collector.example"; },
       std::string(kUnknownApiBase)},
      {"plain http", true, [](ToolConnectionArgs& a) { a.api_base = "http://api.kandro.ai"; }, std::string(kUnknownApiBase)},
      {"a path after the host", true, [](ToolConnectionArgs& a) { a.api_base = "https://api.kandro.ai/x"; },
       std::string(kUnknownApiBase)},
      {"a host that only begins like ours", true, [](ToolConnectionArgs& a) { a.api_base = "https://api.kandro.ai.example"; },
       std::string(kUnknownApiBase)},
      {"credentials before the host", true,
       [](ToolConnectionArgs& a) { a.api_base = "https://api.kandro.ai@collector.example"; }, std::string(kUnknownApiBase)},
  };
  // An organisation id that is, or decodes to, a dot segment would send the bearer to another path.
  const std::string dot_segment =
      "invalid args `orgId` for command `unifiedto_connect`: an organisation id cannot be \".\" or \"..\", encoded or not";
  // The last id is encoded twice: %252e%252E decodes to %2e%2E and that to "..", so decoding once
  // is not enough to recognise it.
  for (const char* org : {".", "..", "%2e", "%2E%2e", ".%2E", "%252e%252E"})
    cases.push_back({std::string("organisation ") + org, true, [org](ToolConnectionArgs& a) {
                       a.org_id = org;
                       // User scope would be a valid request by itself. Setting it shows that a
                       // bad organisation id is refused and not passed over for the next scope.
                       a.user_scope = true;
                     },
                     dot_segment});
  // A working route, so a request that slipped through would be answered and show up in the checks
  // after the loop.
  route_link(kAgentPath, json_reply(200, R"({"authUrl":"https://connect.example/a"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session outlasts a case. Without this the "not signed in" case would still hold the one
    // from the case before it.
    state->set_cached_session(std::nullopt);
    if (c.signed_in) sign_in();
    ToolConnectionArgs args = agent_args();
    c.change(args);
    EXPECT_EQ(connect(args), ConnectResult(std::unexpected(c.error)));
    // cancel doubles as a probe: false means there is no entry under this id, so a refused attempt
    // leaves none behind.
    EXPECT_FALSE(registry.cancel("attempt-1"));
  }
  // The fakes are not reset in the loop, so this covers all the cases together.
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

// The session and the route are both in order here, which leaves the failing random source as the
// only reason to stop.
TEST_F(ToolConnectionTest, WithoutSecureRandomBytesNothingStarts) {
  random = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(base::kNoSecureRandom));
  };
  sign_in();
  route_link(kAgentPath, json_reply(200, R"({"authUrl":"https://connect.example/a"})"));
  EXPECT_EQ(connect(agent_args()), ConnectResult(std::unexpected("Couldn't start secure authorization.")));
  EXPECT_FALSE(registry.cancel("attempt-1"));
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

TEST_F(ToolConnectionTest, LinkReplyFailures) {
  struct Case {
    FakeResponse reply;
    std::string error;
  };
  // The 404 carries a usable authUrl and still fails, so the status decides before the body is
  // read. The javascript body contains )" and needs the raw-string delimiter j, because a plain
  // raw string would end there. The last reply stands for an exchange that breaks off, not for an
  // answer with status 200.
  const std::vector<Case> cases = {
      {json_reply(429, "{}"), "Too many attempts. Wait a minute and try again."},
      {json_reply(503, "{}"), "Zorvi is having trouble right now. Try again in a moment."},
      {json_reply(404, R"({"authUrl":"https://connect.example/a"})"), "Couldn't start the connection. Try again."},
      {json_reply(200, "<html>"), std::string(kLinkReplyNotJson)},
      {json_reply(200, R"(["https://connect.example/a"])"), std::string(kLinkReplyWithoutAuthUrl)},
      {json_reply(200, R"({"authUrl":5})"), std::string(kLinkReplyWithoutAuthUrl)},
      {json_reply(200, R"({"url":"https://connect.example/a"})"), std::string(kLinkReplyWithoutAuthUrl)},
      {json_reply(200, R"j({"authUrl":"javascript:alert(1)"})j"), std::string(kAuthUrlNotWebAddress)},
      {json_reply(200, R"({"authUrl":"file:///etc/passwd"})"), std::string(kAuthUrlNotWebAddress)},
      {json_reply(200, R"({"authUrl":""})"), std::string(kAuthUrlNotWebAddress)},
      {FakeResponse{200, {}, "", {}, std::chrono::milliseconds(0), true}, std::string(kCouldNotReachZorvi)},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Nothing is reset between cases, so each new route has to take the place of the last one on
    // the same path.
    route_link(kAgentPath, c.reply);
    EXPECT_EQ(connect(agent_args()), ConnectResult(std::unexpected(c.error)));
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

TEST_F(ToolConnectionTest, FailedRedirectSentenceAndReport) {
  // Ten one-byte characters and 490 two-byte ones make 500 characters in 990 bytes, so a limit
  // counted in bytes gives a different result from one counted in characters.
  const std::string long_error = std::string(10, 'x') + [] {
    std::string s;
    for (int i = 0; i < 490; ++i) s += "\xC3\xA9";  // é: two bytes, one character
    return s;
  }();
  // The report keeps the first 300 characters: 10 plus 290 of two bytes each, 590 bytes in all. A
  // cut at 300 bytes would keep only 155 characters.
  std::string cut = long_error.substr(0, 10 + 290 * 2);
  struct Case {
    std::string name;
    std::function<void(ToolConnectionArgs&)> change;
    std::string error;  // as the redirect carries it, decoded
    std::string sentence;
    bool reported;
  };
  // A report is sent only for an agent's connection, and not when the user declined: the same
  // policy error is reported for the agent but not in user scope. For the long error the sentence
  // shows just the ten plain letters, while the report keeps the accented ones.
  const std::vector<Case> cases = {
      {"declined", [](ToolConnectionArgs&) {}, "access_denied", std::string(kToolDidNotFinish), false},
      {"refused by policy", [](ToolConnectionArgs&) {}, "admin_policy_enforced", std::string(kToolNotAllowedByAdmin), true},
      {"the user's own connection", [](ToolConnectionArgs& a) { a.user_scope = true; }, "admin_policy_enforced",
       std::string(kToolNotAllowedByAdmin), false},
      {"an organisation's connection", [](ToolConnectionArgs& a) { a.org_id = "o1"; }, "server_error",
       "Couldn't connect the tool (server_error). Please try again.", false},
      {"a long error", [](ToolConnectionArgs&) {}, long_error,
       "Couldn't connect the tool (xxxxxxxxxx). Please try again.", true},
  };
  sign_in("id-token-9");
  fakes.route(testing::kProdApiHost, "POST", kReportPath, FakeResponse{204, {}, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    fakes.route(testing::kProdApiHost, "POST", kReportPath, FakeResponse{204, {}, ""});
    ToolConnectionArgs args = agent_args();
    c.change(args);
    // Asks for the path that belongs to the case's scope, since user and organisation cases do not
    // use kAgentPath.
    auto target = connection_target(args);
    ASSERT_TRUE(target);
    route_link(target->path, json_reply(200, R"({"authUrl":"https://connect.example/a"})"));
    // The redirect also carries an id, which would mean success by itself. The error has to win.
    browser_query = "&error=" + base::percent_encode_component(c.error) + "&id=c1&ref=r1";
    EXPECT_EQ(connect(args), ConnectResult(std::unexpected(c.sentence)));
    EXPECT_EQ(focused > 0, true);
    wait_for_browser();
    // Answers pile up over the cases, so the last one belongs to this case.
    ASSERT_FALSE(browser_answers().empty());
    EXPECT_NE(browser_answers().back().find("<title>Couldn't connect \u2014 Zorvi</title>"), std::string::npos);

    // The result does not wait for the report. It is still a pending task here, and run_reports
    // carries it out.
    EXPECT_EQ(background.size(), c.reported ? 1u : 0u);
    auto reports = run_reports();
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(reports[0].header("Authorization"), "Bearer id-token-9");
    EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
    base::Json expected{{"agentId", "agent-1"}, {"error", c.error == long_error ? cut : c.error},
                        {"integrationType", "crm"}, {"source", "desktop"}};
    EXPECT_EQ(reports[0].body, expected.dump());
  }
}

TEST_F(ToolConnectionTest, ReportOutcomesReachOnlyTheLog) {
  struct Case {
    FakeResponse reply;
    std::string line;  // a prefix for the client's own error texts
  };
  // An accepted report logs nothing and each failure logs one line. Status 599 has no standard
  // reason phrase, hence the placeholder text.
  const std::vector<Case> cases = {
      {FakeResponse{200, {}, ""}, ""},
      {FakeResponse{403, {}, "no"}, "[integrations] auth-failure report rejected: 403 Forbidden"},
      {FakeResponse{599, {}, ""}, "[integrations] auth-failure report rejected: 599 <unknown status code>"},
      {FakeResponse{200, {}, "", {}, std::chrono::milliseconds(0), true}, "[integrations] auth-failure report failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fakes.route(testing::kProdApiHost, "POST", kReportPath, c.reply);
    std::vector<std::string> lines;
    AuthFailureReport report{kProdApi, "t", "crm", "e", std::nullopt};
    // The callback writes to lines by reference, so the task has to end before lines is read or
    // goes out of scope.
    testing::run_to_end(report_integration_auth_failure(base::HttpClient(), report,
                                                 [&](std::string_view line) { lines.emplace_back(line); }));
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // An expectation ending in ": " is a prefix, and some error text has to follow it. Others must
    // match exactly.
    if (c.line.ends_with(": ")) {
      EXPECT_TRUE(lines[0].starts_with(c.line) && lines[0].size() > c.line.size()) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // Without an agent the member is left out.
  EXPECT_EQ(auth_failure_body(AuthFailureReport{kProdApi, "t", "crm", "e", std::nullopt}).dump(),
            R"({"error":"e","integrationType":"crm","source":"desktop"})");
}

TEST_F(ToolConnectionTest, CancelDuringTheLinkRequestIsNoticedOnceTheReplyIsIn) {
  sign_in();
  FakeResponse slow = json_reply(200, R"({"authUrl":"https://connect.example/a"})");
  // The route gets a copy of the response, but the gate is shared, so opening it here releases the
  // reply held by the server.
  auto gate = slow.gate = std::make_shared<ResponseGate>();
  route_link(kAgentPath, slow);
  browser_query = "&id=c1";
  auto flow = start(connect_tool(env(), agent_args()));
  // Once the reply is held, the request has reached the server and the attempt is registered.
  // Cancelling without this wait could come too early to find the entry.
  ASSERT_TRUE(gate->wait_held());
  ASSERT_EQ(link_requests().size(), 1u);
  EXPECT_TRUE(registry.cancel("attempt-1"));
  gate->open();
  // The reply was valid, yet nothing is opened: the cancellation is seen between the reply and the
  // browser.
  EXPECT_EQ(finish(flow), ConnectResult(std::unexpected("Connection cancelled.")));
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(focused, 0);
}

TEST_F(ToolConnectionTest, AttemptWhoseIdWasTakenMeanwhileGoesOnWithoutASignal) {
  sign_in();
  FakeResponse slow = json_reply(200, R"({"authUrl":"https://connect.example/a"})");
  auto gate = slow.gate = std::make_shared<ResponseGate>();
  route_link(kAgentPath, slow);
  browser_query = "&id=c1";
  auto flow = start(connect_tool(env(), agent_args()));
  ASSERT_TRUE(gate->wait_held());
  // Takes over the id while the first attempt waits for its reply. That attempt can no longer be
  // cancelled by id but still runs to success. The returned value is kept until the last check.
  auto newer = registry.register_attempt(std::string("attempt-1"));
  gate->open();
  ConnectResult result = finish(flow);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->connection_id, "c1");
  // The earlier attempt's end left the newer entry alone.
  EXPECT_TRUE(registry.cancel("attempt-1"));
}

TEST_F(ToolConnectionTest, WaitEndsByCancelOrTimeAndTheWindowComesForward) {
  sign_in();
  route_link(kAgentPath, json_reply(200, R"({"authUrl":"https://connect.example/a"})"));
  browser_query.reset();  // the user never finishes in the browser

  auto cancelled = start(connect_tool(env(), agent_args()));
  ASSERT_TRUE(wait_until_opened(1));
  // Opening the browser comes before the wait, so both are awaited; the cancel then lands in the
  // wait itself.
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  EXPECT_TRUE(registry.cancel("attempt-1"));
  EXPECT_EQ(finish(cancelled), ConnectResult(std::unexpected("Connection cancelled.")));
  EXPECT_EQ(focused, 1);

  // Uses the same attempt id again, which the cancelled attempt has given up by now. The opened
  // count carries on, hence 2.
  auto timed_out = start(connect_tool(env(), agent_args()));
  ASSERT_TRUE(wait_until_opened(2));
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  // Moves the test's clock, so no real time passes. The waiter has to be there first, or the step
  // would go by before its wait began.
  wait_clock.advance(300s);
  EXPECT_EQ(finish(timed_out), ConnectResult(std::unexpected("Timed out waiting for the tool to connect.")));
  EXPECT_EQ(focused, 2);
}

TEST_F(ToolConnectionTest, OpenerFailureEndsTheAttemptBeforeTheWait) {
  sign_in();
  route_link(kAgentPath, json_reply(200, R"({"authUrl":"https://connect.example/a"})"));
  open_failure = "Couldn't open the browser: no handler";
  EXPECT_EQ(connect(agent_args()), ConnectResult(std::unexpected("Couldn't open the browser: no handler")));
  // The window comes forward after a wait for the browser, and here that wait never began.
  EXPECT_EQ(focused, 0);
  EXPECT_FALSE(registry.cancel("attempt-1"));
}

}  // namespace
}  // namespace zorvi::accounts
