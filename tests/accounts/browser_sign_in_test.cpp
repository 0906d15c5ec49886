// The browser sign-ins end to end: a fake browser opens the page the flow hands it and follows
// the provider's redirect to the loopback listener; fakes of Google, Microsoft, Apple, Firebase
// and the authentication service answer on 127.0.0.1 over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/auth_service.h"
#include "accounts/command_call.h"
#include "accounts/loopback_redirect.h"
#include "accounts/native_session.h"
#include "accounts/provider_sign_ins.h"
#include "accounts/session_store.h"
#include "base/url_encoding.h"
#include "diagnostics/error_tracking.h"
#include "diagnostics/error_tracking_client.h"
#include "support/raw_http.h"
#include "support/run_to_end.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeResponse;
using testing::RecordedRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Opened = std::expected<void, std::string>;
using Found = std::expected<bool, std::string>;

// Passed in by the tests themselves, so that they can search error texts and reports for it.
constexpr const char* kSecret = "GOCSPX-test-secret";
// The exact bytes the loopback listener must send for a request that isn't the awaited redirect,
// such as one for an icon.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

FakeResponse json_reply(int status, const Json& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}
FakeResponse text_reply(int status, std::string body) { return FakeResponse{status, {}, std::move(body)}; }
// Success becomes a marker text, so a sign-in that should have failed shows up as a readable
// mismatch instead of a bad access to error().
std::string error_of(const SignInOutcome& outcome) { return outcome ? std::string("<signed in>") : outcome.error(); }

FakeResponse unreachable() {
  FakeResponse r;
  // The connection is dropped without a status, which the client sees as a transport failure and
  // not as an HTTP error.
  r.drop_connection = true;
  return r;
}

// The value of `key` in the query of `url`, decoded.
std::optional<std::string> query_value(const std::string& url, std::string_view key) {
  // No question mark and no such key both give nullopt. If the key occurs twice, the first one
  // wins.
  auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  for (auto& [k, v] : base::parse_form_urlencoded(std::string_view(url).substr(question + 1)))
    if (k == key) return v;
  return std::nullopt;
}

// Keeps the order and any duplicates, so comparing with a list of pairs also checks the order in
// which the fields were sent.
Pairs form_of(const std::string& body) {
  Pairs out;
  for (auto& [k, v] : base::parse_form_urlencoded(body)) out.emplace_back(k, v);
  return out;
}

using testsupport::start_on_runtime;

template <class T>
T finish_within(std::future<T>& pending, std::chrono::seconds limit = 20s) {
  // A flow that hangs ends the whole process. Returning would tear down the fixture while the
  // coroutine still uses its members, and there is no value of T to return anyway.
  if (pending.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the flow did not end";
    std::abort();
  }
  return pending.get();
}

// The value is taken by copy and so lives in the coroutine's own frame. open() can therefore
// return this awaitable after its locals are gone.
base::Awaitable<std::expected<void, std::string>> ready(std::expected<void, std::string> value) { co_return value; }

// Ties a sign-in flow to a pretend browser. The flow calls open() with its page; open() records
// the page and, if `follow` is set, starts a thread that sends requests to the flow's loopback
// port. With `follow` unset the user never comes back, and the flow stays in its timed wait on
// wait_clock until the test cancels it or moves the clock. Calls to focus the window are counted.
class BrowserSignInTest : public testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Built after the base SetUp, since `state` is null until then. The environment refers to the
    // state and to wait_clock, so both must outlive a running flow.
    env.emplace(SignInEnvironment{
        .state = *state,
        .clock = wait_clock,
        .open_page = [this](std::string url) { return open(std::move(url)); },
        .focus_main_window = [this] { ++focused; },
    });
    // Answers for the profile request in both environments. A test that calls fakes.reset() loses
    // them as well.
    fakes.route(testing::kProdAuthHost, "GET", "/profile", json_reply(200, {{"email", "p@corp.io"}}));
    fakes.route(testing::kDevAuthHost, "GET", "/profile", json_reply(200, {{"email", "p@corp.io"}}));
  }
  void TearDown() override {
    // The threads use `mu` and `answered`, so they must be done before the members go; destroying
    // a thread that is still joinable would also end the process.
    for (auto& t : threads) t.join();
  }

  // The browser: each page it opens is recorded, and when `follow` is set it sends the
  // requests `follow` makes of the page to the loopback port it names.
  struct Visit {
    std::uint16_t port;
    std::vector<std::string> targets;
  };
  // Not a coroutine itself: the page is recorded and the browser started when it is called, and
  // only the result is awaited.
  base::Awaitable<std::expected<void, std::string>> open(std::string url) {
    {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so a page that couldn't be opened is listed too. An
      // empty list proves the flow never got as far as the browser.
      opened.push_back(url);
    }
    if (open_failure) return ready(std::unexpected("Couldn't open the browser: " + *open_failure));
    if (follow) {
      Visit visit = follow(url);
      // The exchange blocks until the listener answers, and the flow can only go on once open()
      // has returned. Doing it on this thread could leave each waiting for the other. `visit` is
      // copied because the local is gone by then.
      threads.emplace_back([this, visit] {
        // One after the other, each on a connection of its own, so the answers are listed in the
        // order of the targets.
        for (const auto& target : visit.targets) {
          auto answer = testsupport::raw_http_exchange(
              visit.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          std::lock_guard lock(mu);
          // A failed exchange is listed as text, which keeps the positions of the other answers
          // right.
          answered.push_back(answer.value_or("no answer: " + answer.error()));
        }
      });
    }
    return ready({});
  }
  // A provider redirecting to its redirect_uri with `query`.
  static std::function<Visit(const std::string&)> redirect_with(std::string query) {
    return [query](const std::string& url) {
      std::string redirect = query_value(url, "redirect_uri").value_or("");
      auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      // The icon request comes first, as a real browser might send it. The listener has to turn it
      // away and go on waiting for the second request.
      return Visit{port, {"/favicon.ico", "/?" + query}};
    };
  }
  std::string opened_url(std::size_t i = 0) {
    std::lock_guard lock(mu);
    // Past the end gives an empty string, so comparing with "" means that no such page was opened.
    return i < opened.size() ? opened[i] : std::string();
  }
  std::string last_opened() {
    std::lock_guard lock(mu);
    return opened.empty() ? std::string() : opened.back();
  }
  std::vector<std::string> browser_answers() {
    // Joining first makes sure that every answer is in. The list of threads is then emptied, so
    // TearDown doesn't join them a second time.
    for (auto& t : threads) t.join();
    threads.clear();
    std::lock_guard lock(mu);
    // The answers aren't cleared: a test with several sign-ins gets those of the earlier ones as
    // well, oldest first.
    return answered;
  }
  // What the stored session says, if anything is stored.
  std::optional<NativeSession> stored() const {
    // Nothing stored and text that doesn't parse both give nullopt. A test that must tell them
    // apart looks at stored_text().
    auto text = stored_text();
    if (!text) return std::nullopt;
    auto session = parse_native_session(*text);
    return session ? std::optional(*session) : std::nullopt;
  }
  void expect_nothing_stored() {
    EXPECT_FALSE(stored_text().has_value());
    // The count of focus calls is never set back within a test, so this only holds while no
    // sign-in in the same test has succeeded.
    EXPECT_EQ(focused.load(), 0);
  }
  // Firebase's custom-token exchange gives a session of `uid`.
  std::string route_custom_token(const std::string& uid) {
    // The reply below names no user id, so the uid a test sees has to come from the `sub` claim of
    // this token. The token is returned for comparison with the outcome's api_key.
    std::string id_token = testing::make_jwt({{"sub", uid}});
    fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
                json_reply(200, {{"idToken", id_token}, {"refreshToken", "r-" + uid}, {"expiresIn", "3600"}}));
    return id_token;
  }
  // A token endpoint that checks the verifier against the challenge of the page the browser opened.
  void route_pkce_token(const std::string& host, const std::string& path, FakeResponse ok) {
    // Runs on the server's side while the flow waits, which is why it reads the page through the
    // locking last_opened().
    fakes.route_with(host, "POST", path, [this, ok](const RecordedRequest& request) {
      Pairs form = form_of(request.body);
      std::string verifier;
      for (auto& [k, v] : form)
        if (k == "code_verifier") verifier = v;
      // Hashing the verifier must give the challenge of the newest page. A missing verifier or a
      // page without a challenge fails as well, with a 400. When several attempts run, only the
      // one whose page opened last can pass.
      if (pkce_challenge(verifier) != query_value(last_opened(), "code_challenge"))
        return json_reply(400, {{"error", "invalid_grant"}});
      return ok;
    });
  }

  // Sleeping on this clock blocks until the test advances it. wait_for_waiters(1) thus tells the
  // test that a flow has reached its wait, without any real delay.
  base::ManualClock wait_clock{base::ManualClock::SleepMode::Block};
  std::optional<SignInEnvironment> env;
  // Raised from the flow and read by the test, hence atomic.
  std::atomic<int> focused{0};
  std::optional<std::string> open_failure;
  std::function<Visit(const std::string&)> follow;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::string> answered;
  std::vector<std::thread> threads;
};

// ---- Google

class GoogleSignInTest : public BrowserSignInTest {
 protected:
  void route_google(const std::string& id_token = "google-id-token") {
    route_pkce_token(testing::kGoogleTokenHost, "/token",
                     json_reply(200, {{"id_token", id_token}, {"access_token", "at"}, {"refresh_token", "rt"}}));
    // The email and the user id here differ from what the profile route returns, so a test can
    // tell which reply a stored value came from.
    fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithIdp",
                json_reply(200, {{"idToken", firebase_token},
                                 {"refreshToken", "r-g"},
                                 {"expiresIn", "3600"},
                                 {"localId", "g-uid"},
                                 {"email", "g@gmail.com"},
                                 {"photoUrl", "https://photos.example/g.png"}}));
  }
  // The default id and key contain a blank, which makes the encoding of each visible in the
  // requests.
  SignInOutcome sign_in(GoogleConfig config = {"a b", "web key"}, bool dev = false,
                        std::optional<std::string> attempt = std::nullopt, std::string secret = kSecret) {
    auto pending = start_on_runtime(google_oauth_sign_in(*env, std::move(config), dev, std::move(attempt), secret));
    return finish_within(pending);
  }
  std::string firebase_token = testing::make_jwt({{"sub", "g-uid"}});
};

TEST_F(GoogleSignInTest, SignsInThroughTheBrowser) {
  route_google();
  // The code is sent encoded and must be decoded exactly once: 4%2F0Ab arrives in the token
  // request as 4/0Ab.
  follow = redirect_with("code=4%2F0Ab&scope=email%20openid");
  auto result = sign_in({"a b", "web key"}, false, "g-1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->api_key, firebase_token);
  EXPECT_EQ(result->uid, "g-uid");
  EXPECT_EQ(focused.load(), 1);

  std::string url = opened_url();
  std::string port = query_value(url, "redirect_uri")->substr(17);
  std::string challenge = query_value(url, "code_challenge").value_or("");
  // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding.
  EXPECT_EQ(challenge.size(), 43u);
  // The whole address is compared, which pins the order of the parameters as well as their
  // encoding. Only the port and the challenge are taken from the address itself.
  EXPECT_EQ(url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=a%20b&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     port + "&response_type=code&scope=openid%20email%20profile&code_challenge=" + challenge +
                     "&code_challenge_method=S256&access_type=offline&prompt=select_account");

  auto exchange = fakes.requests_to(testing::kGoogleTokenHost, "POST", "/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("Content-Type"), "application/x-www-form-urlencoded");
  Pairs form = form_of(exchange[0].body);
  // Checked before indexing, because form[3] is read next.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[3].first, "code_verifier");
  EXPECT_EQ(form[3].second.size(), 43u);
  // The verifier is random, so it is compared with itself here; that it fits the challenge was
  // checked by the token route, which would have answered 400.
  EXPECT_EQ(form, (Pairs{{"client_id", "a b"},
                         {"client_secret", kSecret},
                         {"code", "4/0Ab"},
                         {"code_verifier", form[3].second},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", "http://127.0.0.1:" + port}}));

  auto idp = fakes.requests_to(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithIdp");
  ASSERT_EQ(idp.size(), 1u);
  // In this query a blank becomes +, unlike the %20 in the page's address.
  EXPECT_EQ(idp[0].query, "key=web+key");
  EXPECT_EQ(idp[0].body, R"({"postBody":"id_token=google-id-token&providerId=google.com","requestUri":"http://localhost",)"
                         R"("returnIdpCredential":true,"returnSecureToken":true})");

  auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->uid, "g-uid");
  EXPECT_EQ(session->firebase_api_key, "web key");
  EXPECT_EQ(read("email"), "g@gmail.com");
  EXPECT_EQ(fakes.requests_to(testing::kProdAuthHost, "GET", "/profile").size(), 1u);

  auto answers = browser_answers();
  ASSERT_EQ(answers.size(), 2u);
  // The icon request was refused without ending the wait; the second answer is the page the user
  // sees.
  EXPECT_EQ(answers[0], kNotFound);
  EXPECT_NE(answers[1].find("<title>Signed in \u2014 Zorvi</title>"), std::string::npos);
  // The attempt is no longer registered.
  EXPECT_FALSE(PendingSignIns::global().cancel("g-1"));
}

TEST_F(GoogleSignInTest, FailureSentences) {
  struct Case {
    const char* name;
    std::string redirect;
    std::optional<FakeResponse> token;
    std::optional<FakeResponse> idp;
    std::string error;
  };
  // The cases follow the flow step by step. A missing `token` means the flow must stop before the
  // exchange, and a missing `idp` that it must stop before Firebase.
  const std::vector<Case> cases = {
      {"consent refused", "error=access_denied", std::nullopt, std::nullopt,
       "Sign-in was cancelled or failed: access_denied"},
      {"token 400", "code=c", text_reply(400, R"({"error":"invalid_grant"})"), std::nullopt,
       R"(Google token exchange failed: {"error":"invalid_grant"})"},
      {"token not JSON", "code=c", text_reply(200, "<html>"), std::nullopt, "Unexpected response from Google."},
      {"id_token a number", "code=c", json_reply(200, {{"id_token", 5}}), std::nullopt,
       "Google didn't return an ID token."},
      {"firebase 400", "code=c", json_reply(200, {{"id_token", "t"}}), text_reply(400, "INVALID_IDP_RESPONSE"),
       "Firebase sign-in failed: INVALID_IDP_RESPONSE"},
      {"firebase not JSON", "code=c", json_reply(200, {{"id_token", "t"}}), text_reply(200, "nope"),
       "Unexpected response from Firebase."},
      {"firebase without user", "code=c", json_reply(200, {{"id_token", "t"}}), json_reply(200, Json::object()),
       "Firebase didn't return a user id."},
      {"firebase unreachable", "code=c", json_reply(200, {{"id_token", "t"}}), unreachable(),
       "Couldn't reach Firebase. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the request log, so the check on the token endpoint below counts this case
    // alone.
    fakes.reset();
    if (c.token) fakes.route(testing::kGoogleTokenHost, "POST", "/token", *c.token);
    if (c.idp) fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithIdp", *c.idp);
    follow = redirect_with(c.redirect);
    auto result = sign_in();
    EXPECT_EQ(error_of(result), c.error);
    expect_nothing_stored();
    // Both sides must agree: no request when the case has no token reply, at least one when it
    // has.
    EXPECT_EQ(fakes.requests_to(testing::kGoogleTokenHost, "POST", "/token").empty(), !c.token.has_value());
    browser_answers();  // this case's browser is done before the next one's starts
  }
  auto answers = browser_answers();
  // Each case added two answers, the icon's and the redirect's, so index 1 is the page shown for
  // the first case, where consent was refused.
  EXPECT_NE(answers.at(1).find("<title>Sign-in failed \u2014 Zorvi</title>"), std::string::npos);
}

TEST_F(GoogleSignInTest, UnreachableTokenEndpointNamesTheFailureAndIsReported) {
  // The address points at the faked host, and its last part, 9, is the project that appears in the
  // envelope path routed below.
  auto dsn = diag::parse_dsn("https://0123456789abcdef0123456789abcdef@auth.kandro.ai/9");
  ASSERT_TRUE(dsn) << dsn.error();
  auto options = diag::error_tracking_options(*dsn);
  // Nothing is left to wait for at the end, since the test flushes by itself.
  options.shutdown_timeout = 0ms;
  // Reporting stays bound for as long as this guard lives, so it has to be in place before the
  // sign-in starts.
  diag::ErrorTrackingGuard reporting = diag::bind_error_tracking(diag::ErrorTrackingClient::start(std::move(options)));
  fakes.route(testing::kProdAuthHost, "POST", "/api/9/envelope/", text_reply(200, "{}"));

  fakes.route(testing::kGoogleTokenHost, "POST", "/token", unreachable());
  follow = redirect_with("code=c");
  auto result = sign_in();
  ASSERT_FALSE(result);
  // The text in the brackets describes the transport failure and may vary, so only the parts
  // around it are compared.
  EXPECT_TRUE(result.error().starts_with("Couldn't reach Google (")) << result.error();
  EXPECT_TRUE(result.error().ends_with("). Check your connection and try again.")) << result.error();
  EXPECT_EQ(result.error().find(kSecret), std::string::npos);
  expect_nothing_stored();

  // The report has to be flushed before the log is read; otherwise the request might not have
  // arrived yet.
  EXPECT_TRUE(diag::flush_error_tracking(10s));
  auto reports = fakes.requests_to(testing::kProdAuthHost, "POST", "/api/9/envelope/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("google token exchange transport error: "), std::string::npos) << reports[0].body;
  // The secret was part of the failed request, so neither the sentence for the user nor the report
  // may repeat it.
  EXPECT_EQ(reports[0].body.find(kSecret), std::string::npos);
}

TEST_F(GoogleSignInTest, RefusedBeforeAnythingOpens) {
  struct Case {
    GoogleConfig config;
    std::string secret;
    std::string error;
  };
  // An empty id and an empty key give the same sentence. The secret has its own, as it belongs to
  // the build and not to the configuration.
  const std::vector<Case> cases = {
      {{"", "k"}, kSecret, std::string(kGoogleNotConfigured)},
      {{"c", ""}, kSecret, std::string(kGoogleNotConfigured)},
      {{"c", "k"}, "", "Google sign-in isn't available in this build."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(sign_in(c.config, false, std::nullopt, c.secret)), c.error);
  }
  EXPECT_EQ(opened_url(), "");
  EXPECT_TRUE(fakes.requests().empty());
  // Blanks count as configured.
  open_failure = "no handler";
  // Reaching the browser's failure shows that single blanks passed the configuration check.
  EXPECT_EQ(error_of(sign_in({" ", " "})), "Couldn't open the browser: no handler");
}

TEST_F(GoogleSignInTest, BrowserThatCannotOpenReleasesTheAttempt) {
  open_failure = "no default browser";
  EXPECT_EQ(error_of(sign_in({"c", "k"}, false, "g-open")), "Couldn't open the browser: no default browser");
  // cancel() returns false for an id that isn't registered, so the failed start has taken its
  // entry away again.
  EXPECT_FALSE(PendingSignIns::global().cancel("g-open"));
  expect_nothing_stored();
}

TEST_F(GoogleSignInTest, CancelledWhileInTheBrowser) {
  route_google();
  auto pending = start_on_runtime(google_oauth_sign_in(*env, {"c", "k"}, false, "g-cancel", kSecret));
  // Once the flow sleeps on the clock its page has been opened and its attempt registered.
  // Cancelling earlier could miss it.
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  EXPECT_NE(opened_url(), "");
  EXPECT_TRUE(PendingSignIns::global().cancel("g-cancel"));
  EXPECT_EQ(error_of(finish_within(pending)), "Sign-in cancelled.");
  // The id is good for one cancellation only; after the flow has ended it is unknown.
  EXPECT_FALSE(PendingSignIns::global().cancel("g-cancel"));
  EXPECT_TRUE(fakes.requests().empty());
  expect_nothing_stored();
}

TEST_F(GoogleSignInTest, TimesOutAfterFiveMinutes) {
  auto pending = start_on_runtime(google_oauth_sign_in(*env, {"c", "k"}, false, std::nullopt, kSecret));
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  // The limit is 300 seconds: 299 must change nothing, and the one second added below must end the
  // wait.
  wait_clock.advance(299s);
  // Short of the deadline nothing is due, so nothing wakes the attempt.
  EXPECT_EQ(wait_clock.waiters(), 1u);
  // A zero wait only asks whether the result is there, without giving the flow time to finish.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  wait_clock.advance(1s);
  EXPECT_EQ(error_of(finish_within(pending)), "Timed out waiting for sign-in.");
  expect_nothing_stored();
}

TEST_F(GoogleSignInTest, FailedCompletionDoesNotBringTheWindowForward) {
  route_google();
  // The next write to the store fails, so the flow gets through the browser and both exchanges and
  // breaks only when it saves the session.
  store->fail_next(platform::headless::MemoryCredentialStore::Operation::Write,
                   {platform::CredentialError::Stage::Access, "locked"});
  follow = redirect_with("code=c");
  auto result = sign_in();
  EXPECT_FALSE(result);
  expect_nothing_stored();
}

// ---- Microsoft

class MicrosoftSignInTest : public BrowserSignInTest {
 protected:
  // Only the reply of the service's own endpoint varies between tests; the provider's token and
  // the Firebase exchange always succeed here.
  void route_microsoft(FakeResponse oauth_reply = json_reply(200, {{"signInToken", "sit-ms"}})) {
    route_pkce_token(testing::kMicrosoftLoginHost, "/common/oauth2/v2.0/token",
                     json_reply(200, {{"id_token", "ms-id-token"}, {"access_token", "at"}}));
    fakes.route(testing::kProdAuthHost, "POST", "/auth/oauth", std::move(oauth_reply));
    // Set by routing, so a test has to call this before it compares firebase_token.
    firebase_token = route_custom_token("ms-uid");
  }
  SignInOutcome sign_in(MicrosoftConfig config = {"client-1", "web-key"}, std::optional<std::string> attempt = {}) {
    auto pending = start_on_runtime(microsoft_oauth_sign_in(*env, std::move(config), false, std::move(attempt)));
    return finish_within(pending);
  }
  std::string firebase_token;
};

TEST_F(MicrosoftSignInTest, SignsInThroughTheBrowser) {
  route_microsoft();
  follow = redirect_with("code=M.C5_abc");
  // The slash in the id must show up as %2F in the page's address and as a plain slash in the
  // decoded form.
  auto result = sign_in({"client/1", "web-key"}, "ms-1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->api_key, firebase_token);
  EXPECT_EQ(result->uid, "ms-uid");
  EXPECT_EQ(focused.load(), 1);

  std::string url = opened_url();
  std::string port = query_value(url, "redirect_uri")->substr(17);
  std::string challenge = query_value(url, "code_challenge").value_or("");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=client%2F1"
                 "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     port + "&response_type=code&response_mode=query&scope=openid%20email%20profile&code_challenge=" +
                     challenge + "&code_challenge_method=S256&prompt=select_account");

  auto exchange = fakes.requests_to(testing::kMicrosoftLoginHost, "POST", "/common/oauth2/v2.0/token");
  ASSERT_EQ(exchange.size(), 1u);
  Pairs form = form_of(exchange[0].body);
  ASSERT_EQ(form.size(), 6u);
  // Unlike Google's form this one has no client_secret, which moves the verifier to index 2, and
  // it repeats the scope.
  EXPECT_EQ(form, (Pairs{{"client_id", "client/1"},
                         {"code", "M.C5_abc"},
                         {"code_verifier", form[2].second},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", "http://127.0.0.1:" + port},
                         {"scope", "openid email profile"}}));
  auto trade = fakes.requests_to(testing::kProdAuthHost, "POST", "/auth/oauth");
  ASSERT_EQ(trade.size(), 1u);
  EXPECT_EQ(trade[0].body, R"({"idToken":"ms-id-token","provider":"microsoft.com"})");
  // The trade happens before there is a session, so there is no bearer token to send; the client
  // header is left out too.
  EXPECT_FALSE(trade[0].header("Authorization"));
  EXPECT_FALSE(trade[0].header("X-Zorvi-Client"));
  auto custom = fakes.requests_to(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].body, R"({"returnSecureToken":true,"token":"sit-ms"})");
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->uid, "ms-uid");
  EXPECT_FALSE(PendingSignIns::global().cancel("ms-1"));
}

TEST_F(MicrosoftSignInTest, AttemptsAtOnceEachHaveTheirOwnListener) {
  route_microsoft();
  // The user comes back only to the second attempt's page.
  follow = [](const std::string& url) {
    // The visit is built as usual, then emptied for the first attempt. Its browser thread has
    // nothing to send, and its listener keeps waiting.
    Visit visit = redirect_with("code=c")(url);
    if (query_value(url, "client_id") != "second") visit.targets.clear();
    return visit;
  };
  auto first = start_on_runtime(microsoft_oauth_sign_in(*env, {"first", "web-key"}, false, "ms-a"));
  // The first attempt must have opened its page before the second starts. That fixes the order of
  // the opened pages and leaves the second one's challenge as the newest, which the token route
  // compares with.
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  auto second = sign_in({"second", "web-key"}, "ms-b");
  ASSERT_TRUE(second) << second.error();
  // The two addresses differ only if each attempt listens on a port of its own.
  EXPECT_NE(query_value(opened_url(0), "redirect_uri"), query_value(opened_url(1), "redirect_uri"));
  // The first attempt still waits for its own redirect.
  EXPECT_EQ(wait_clock.waiters(), 1u);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(PendingSignIns::global().cancel("ms-a"));
  EXPECT_EQ(error_of(finish_within(first)), "Sign-in cancelled.");
  // Only the attempt that succeeded brought the window forward, not the cancelled one.
  EXPECT_EQ(focused.load(), 1);
}

TEST_F(MicrosoftSignInTest, WhereTheSignInTokenIsFound) {
  // Each reply must lead to "sit-ms". A nested signInToken is used when the top level has nothing,
  // a value that isn't a string is passed over in favour of `token`, and a top-level `token` wins
  // over the nested one.
  const std::vector<Json> replies = {
      {{"data", {{"signInToken", "sit-ms"}}}},
      {{"signInToken", 5}, {"token", "sit-ms"}},
      {{"token", "sit-ms"}, {"data", {{"signInToken", "other"}}}},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.dump());
    // This drops the profile routes of SetUp too, so the sign-ins below succeed without a profile.
    fakes.reset();
    route_microsoft(json_reply(200, reply));
    follow = redirect_with("code=c");
    auto result = sign_in();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fakes.requests_to(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken").at(0).body,
              R"({"returnSecureToken":true,"token":"sit-ms"})");
  }
}

TEST_F(MicrosoftSignInTest, FailureSentences) {
  struct Case {
    const char* name;
    FakeResponse token;
    std::optional<FakeResponse> oauth;
    std::string error;
  };
  const FakeResponse good_token = json_reply(200, {{"id_token", "ms-id-token"}});
  // The provider's error body is appended as it came, so an empty one leaves a sentence ending in
  // a blank. In the last case a `token` inside `data` isn't accepted, although a signInToken there
  // would be.
  const std::vector<Case> cases = {
      {"token unreachable", unreachable(), std::nullopt,
       "Couldn't reach Microsoft. Check your connection and try again."},
      {"token 400 empty", text_reply(400, ""), std::nullopt, "Microsoft token exchange failed: "},
      {"token 400 body", text_reply(400, "AADSTS70008"), std::nullopt, "Microsoft token exchange failed: AADSTS70008"},
      {"token not JSON", text_reply(200, "x"), std::nullopt, "Unexpected response from Microsoft."},
      {"id_token null", json_reply(200, {{"id_token", nullptr}}), std::nullopt, "Microsoft didn't return an ID token."},
      {"id_token number", json_reply(200, {{"id_token", 1}}), std::nullopt, "Microsoft didn't return an ID token."},
      {"oauth unreachable", good_token, unreachable(), "Couldn't reach Zorvi. Check your connection and try again."},
      {"oauth 429", good_token, text_reply(429, ""), "Too many attempts. Wait a minute and try again."},
      {"oauth 503", good_token, text_reply(503, ""), "Zorvi is having trouble right now. Try again in a moment."},
      {"oauth 401", good_token, text_reply(401, ""), "Microsoft sign-in failed. Try again."},
      {"oauth not JSON", good_token, text_reply(200, "ok"), "Sign-in failed \u2014 unexpected response from Zorvi."},
      {"oauth without token", good_token, json_reply(200, {{"signInToken", nullptr}, {"data", {{"token", "x"}}}}),
       "Sign-in failed \u2014 Zorvi didn't return a token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    fakes.route(testing::kMicrosoftLoginHost, "POST", "/common/oauth2/v2.0/token", c.token);
    // Without a reply for this step the flow is expected to have stopped at the provider already.
    if (c.oauth) fakes.route(testing::kProdAuthHost, "POST", "/auth/oauth", *c.oauth);
    follow = redirect_with("code=c");
    EXPECT_EQ(error_of(sign_in()), c.error);
    expect_nothing_stored();
  }
}

TEST_F(MicrosoftSignInTest, RefusedBeforeAnythingOpens) {
  for (MicrosoftConfig config : {MicrosoftConfig{"", "k"}, MicrosoftConfig{"c", ""}}) {
    EXPECT_EQ(error_of(sign_in(config, "ms-refused")), std::string(kMicrosoftNotConfigured));
  }
  EXPECT_EQ(opened_url(), "");
  // A refused attempt must not stay registered under its id.
  EXPECT_FALSE(PendingSignIns::global().cancel("ms-refused"));
}

TEST_F(MicrosoftSignInTest, WithoutSecureRandomBytesNothingOpens) {
  // Stands in for a system that can't supply random bytes. Without them there is no verifier, so
  // the flow must stop before it shows a page.
  env->random = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(base::kNoSecureRandom));
  };
  EXPECT_EQ(error_of(sign_in(MicrosoftConfig{"c", "k"}, "ms-no-random")), "Couldn't start secure authorization.");
  EXPECT_EQ(opened_url(), "");
  EXPECT_FALSE(PendingSignIns::global().cancel("ms-no-random"));
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(MicrosoftSignInTest, FailedCompletionDoesNotBringTheWindowForward) {
  route_microsoft();
  // The failure comes at the very end, after all exchanges; the window may only come forward once
  // the session is stored.
  store->fail_next(platform::headless::MemoryCredentialStore::Operation::Write,
                   {platform::CredentialError::Stage::Access, "locked"});
  follow = redirect_with("code=c");
  EXPECT_FALSE(sign_in());
  expect_nothing_stored();
}

// ---- Apple

class AppleSignInTest : public BrowserSignInTest {
 protected:
  // There is no outcome with a session here: the flow ends when the page is open, because Apple's
  // redirect goes to the service's callback and not to a loopback port.
  std::expected<void, std::string> sign_in(AppleConfig config, bool dev = false) {
    auto pending = start_on_runtime(apple_oauth_sign_in(*env, std::move(config), dev));
    return finish_within(pending);
  }
};

TEST_F(AppleSignInTest, OpensApplesPageWithTheServiceState) {
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev);
    const char* host = dev ? testing::kDevAuthHost : testing::kProdAuthHost;
    // The state comes from the service and must be encoded: "st/1 2" appears as st%2F1%202 in the
    // page's address.
    fakes.route(host, "POST", "/auth/apple/state", json_reply(200, {{"state", "st/1 2"}}));
    auto result = sign_in({"ai.kandro.signin"}, dev);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(fakes.requests_to(host, "POST", "/auth/apple/state").size(), 1u);
    // The list of pages grows over the loop, so production's page is at index 0 and development's
    // at index 1.
    EXPECT_EQ(opened_url(dev ? 1 : 0),
              std::string("https://appleid.apple.com/auth/authorize?client_id=ai.kandro.signin&redirect_uri=https%3A%2F%2F") +
                  host + "%2Fauth%2Fapple%2Fcallback&response_type=code&response_mode=form_post&scope=name%20email"
                         "&state=st%2F1%202");
  }
  EXPECT_EQ(focused.load(), 0);
  EXPECT_FALSE(stored_text().has_value());
  // An empty state is still a string and is passed on, unlike the missing or numeric ones in the
  // failure cases below. This is the third page, hence index 2.
  fakes.route(testing::kProdAuthHost, "POST", "/auth/apple/state", json_reply(200, {{"state", ""}}));
  EXPECT_TRUE(sign_in({"s"}));
  EXPECT_TRUE(opened_url(2).ends_with("&state="));
}

TEST_F(AppleSignInTest, FailureSentences) {
  struct Case {
    FakeResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json_reply(200, {{"state", 42}}), "Sign-in failed \u2014 Zorvi didn't return a state."},
      {json_reply(200, Json::array()), "Sign-in failed \u2014 Zorvi didn't return a state."},
      {text_reply(200, "state"), "Sign-in failed \u2014 unexpected response from Zorvi."},
      {text_reply(429, ""), "Too many attempts. Wait a minute and try again."},
      {text_reply(500, ""), "Zorvi is having trouble right now. Try again in a moment."},
      {text_reply(404, ""), "Apple sign-in couldn't start. Try again."},
      {unreachable(), "Couldn't reach Zorvi. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // No reset is needed between the cases, since setting the route again replaces the reply and
    // starts its count afresh.
    fakes.route(testing::kProdAuthHost, "POST", "/auth/apple/state", c.reply);
    // The expected value is given the full result type, so that both sides of the comparison are
    // the same kind of std::expected.
    EXPECT_EQ(sign_in({"s"}), Opened(std::unexpected(c.error)));
  }
  EXPECT_EQ(opened_url(), "");
  // Clears the log of the cases above, so the empty list two lines on speaks only of the refused
  // configuration.
  fakes.reset();
  EXPECT_EQ(sign_in({""}), Opened(std::unexpected(std::string(kAppleNotConfigured))));
  EXPECT_TRUE(fakes.requests().empty());
  fakes.route(testing::kProdAuthHost, "POST", "/auth/apple/state", json_reply(200, {{"state", "s"}}));
  open_failure = "gone";
  EXPECT_EQ(sign_in({"s"}), Opened(std::unexpected("Couldn't open the browser: gone")));
}

// ---- Company single sign-on

class SsoSignInTest : public BrowserSignInTest {
 protected:
  // The domain has a capital in it, so the default address also exercises the lower-casing.
  SignInOutcome sign_in(std::string email = "jo@Corp.io", std::string key = "web-key",
                        std::optional<std::string> attempt = {}, bool dev = false) {
    auto pending = start_on_runtime(accounts::sso_sign_in(*env, std::move(email), std::move(key), dev, std::move(attempt)));
    return finish_within(pending);
  }
  // The administration site sends the browser back first with another state, then with the right one.
  static std::function<Visit(const std::string&)> handoff(std::string code) {
    // The code is put into the address as given, so a caller has to pass it already
    // percent-encoded.
    return [code](const std::string& url) {
      std::string state = query_value(url, "state").value_or("");
      auto port = static_cast<std::uint16_t>(std::stoi(query_value(url, "port").value_or("0")));
      std::string other = state;
      // Changing the last character always gives a different state of the same length: a final A
      // becomes B, and anything else becomes A.
      if (!other.empty()) other.back() = other.back() == 'A' ? 'B' : 'A';
      // A wrong state and a missing one must both be turned away without ending the wait. The
      // right one comes on another path, /done, which shows that the state decides and not the
      // path.
      return Visit{port, {"/?code=wrong&state=" + other, "/?code=no-state", "/done?code=" + code + "&state=" + state}};
    };
  }
};

TEST_F(SsoSignInTest, Discover) {
  struct Case {
    std::optional<FakeResponse> reply;
    std::expected<bool, std::string> result;
  };
  // Only a 200 with the JSON value true counts as yes. Text, a wrong type or a 404 mean no, and
  // just the transport failure is reported as an error.
  const std::vector<Case> cases = {
      {json_reply(200, {{"sso", true}}), true},
      {json_reply(200, {{"sso", false}}), false},
      {json_reply(200, {{"sso", "true"}}), false},
      {json_reply(200, Json::object()), false},
      {text_reply(200, "yes"), false},
      {json_reply(404, {{"sso", true}}), false},
      {unreachable(), std::unexpected("Couldn't reach Zorvi. Check your connection and try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply->body);
    fakes.reset();
    fakes.route(testing::kProdAuthHost, "GET", "/sso/discover", *c.reply);
    // Blanks and capitals are removed before the query is built, so the service is asked for
    // corp.io. The part before the @ isn't sent.
    auto pending = start_on_runtime(sso_discover(" Jo@Corp.IO ", false));
    EXPECT_EQ(finish_within(pending), c.result);
    auto sent = fakes.requests_to(testing::kProdAuthHost, "GET", "/sso/discover");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "domain=corp.io");
  }
  fakes.reset();
  auto pending = start_on_runtime(sso_discover("no-domain", false));
  // An address without a domain is a plain no, answered without asking the service.
  EXPECT_EQ(finish_within(pending), Found(false));
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SsoSignInTest, SignsInWithTheHandoffCode) {
  fakes.route(testing::kDevAuthHost, "POST", "/auth/handoff/exchange", json_reply(200, {{"token", "sit-sso"}}));
  std::string id_token = route_custom_token("sso-uid");
  // Decoded once by the listener: hand%2Foff must reach the exchange as hand/off.
  follow = handoff("hand%2Foff");
  // The last argument selects development, so the page and the exchange must both use the
  // development hosts.
  auto result = sign_in("jo@Corp.io", "web-key", "sso-1", true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->api_key, id_token);
  EXPECT_EQ(result->uid, "sso-uid");
  EXPECT_EQ(focused.load(), 1);

  std::string url = opened_url();
  std::string sent_state = query_value(url, "state").value_or("");
  // 43 characters is the length of 32 bytes in base64url without padding. The state is what ties
  // the redirect to this attempt.
  EXPECT_EQ(sent_state.size(), 43u);
  EXPECT_EQ(url, "https://admin.dev.kandro.ai/sso/desktop?domain=corp.io&port=" + query_value(url, "port").value_or("") +
                     "&state=" + sent_state);
  auto exchange = fakes.requests_to(testing::kDevAuthHost, "POST", "/auth/handoff/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // The code is the one that came with the right state; "wrong" from the first request must not
  // turn up here.
  EXPECT_EQ(exchange[0].body, R"({"audience":"admin","code":"hand/off"})");
  EXPECT_EQ(exchange[0].header("X-Zorvi-Client"), client_header_value());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->uid, "sso-uid");
  auto answers = browser_answers();
  ASSERT_EQ(answers.size(), 3u);
  // The two refused requests got the same bare 404, and only the third was shown a page.
  EXPECT_EQ(answers[0], kNotFound);
  EXPECT_EQ(answers[1], kNotFound);
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(SsoSignInTest, FailureSentences) {
  struct Case {
    FakeResponse reply;
    std::string error;
  };
  // 400 and 410 share the sentence about expiry. The answer must be called `token` here: a
  // signInToken, which the Microsoft flow accepts, counts as missing.
  const std::vector<Case> cases = {
      {text_reply(400, ""), "Your company sign-in expired before it reached the app. Try again."},
      {text_reply(410, ""), "Your company sign-in expired before it reached the app. Try again."},
      {text_reply(429, ""), "Too many attempts. Wait a minute and try again."},
      {text_reply(502, ""), "Zorvi is having trouble right now. Try again in a moment."},
      {text_reply(200, "<"), "Sign-in failed \u2014 unexpected response from Zorvi."},
      {json_reply(200, {{"signInToken", "x"}}), "Sign-in failed \u2014 Zorvi didn't return a token."},
      {unreachable(), "Couldn't reach Zorvi. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakes.route(testing::kProdAuthHost, "POST", "/auth/handoff/exchange", c.reply);
    // Set anew for each case, though only the reply changes; every case goes through the browser
    // before it fails.
    follow = handoff("c");
    EXPECT_EQ(error_of(sign_in()), c.error);
    expect_nothing_stored();
  }
}

TEST_F(SsoSignInTest, EmptyFirebaseKeyFailsOnlyAfterTheRoundTrip) {
  fakes.route(testing::kProdAuthHost, "POST", "/auth/handoff/exchange", json_reply(200, {{"token", "t"}}));
  follow = handoff("c");
  // Google and Microsoft refuse an empty key before opening a page. Here it is noticed only after
  // the code has been exchanged, as the next two checks show.
  EXPECT_EQ(error_of(sign_in("jo@corp.io", "")), std::string(kFirebaseNotConfigured));
  EXPECT_NE(opened_url(), "");
  EXPECT_EQ(fakes.requests_to(testing::kProdAuthHost, "POST", "/auth/handoff/exchange").size(), 1u);
  expect_nothing_stored();
}

TEST_F(SsoSignInTest, WithoutSecureRandomBytesNothingOpens) {
  env->random = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(base::kNoSecureRandom));
  };
  // No state can be made without random bytes, so the flow stops before any page or request.
  EXPECT_EQ(error_of(sign_in("jo@corp.io")), "Couldn't start secure authorization.");
  EXPECT_EQ(opened_url(), "");
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SsoSignInTest, AddressWithoutDomainOpensNothing) {
  // The domain is needed to build the page's address, so this is settled before the browser is
  // involved.
  EXPECT_EQ(error_of(sign_in("jo")), "Enter your work email to continue with SSO.");
  EXPECT_EQ(opened_url(), "");
}

TEST_F(SsoSignInTest, CancelledWhileInTheBrowser) {
  auto pending = start_on_runtime(accounts::sso_sign_in(*env, "jo@corp.io", "k", false, "sso-cancel"));
  ASSERT_TRUE(wait_clock.wait_for_waiters(1));
  EXPECT_TRUE(PendingSignIns::global().cancel("sso-cancel"));
  EXPECT_EQ(error_of(finish_within(pending)), "Sign-in cancelled.");
  // The cancellation came before any redirect, so there was no code to exchange.
  EXPECT_TRUE(fakes.requests().empty());
  expect_nothing_stored();
}

// ---- The commands' arguments

class BrowserSignInCommandsTest : public testing::AccountsCommandsTest {};

TEST_F(BrowserSignInCommandsTest, ArgumentsAndConfiguration) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The rows keep to arguments that fail before a page opens. A config may also be an array
  // holding the fields in order, so ["", "k"] has an empty clientId. An unknown field such as `x`
  // is ignored, and names are matched by case, so ServicesId isn't servicesId.
  const std::vector<Case> cases = {
      {"google_sign_in", {{"config", {{"firebaseApiKey", "k"}}}, {"dev", false}},
       "invalid args `config` for command `google_sign_in`: missing field `clientId`"},
      {"google_sign_in", {{"config", Json::object()}, {"dev", false}},
       "invalid args `config` for command `google_sign_in`: missing field `clientId`"},
      {"google_sign_in", {{"config", {{"clientId", 1}, {"firebaseApiKey", "k"}}}, {"dev", false}},
       "invalid args `config` for command `google_sign_in`: invalid type: integer `1`, expected a string"},
      {"google_sign_in", {{"config", Json::array({"", "k"})}, {"dev", false}}, std::string(kGoogleNotConfigured)},
      {"microsoft_sign_in", {{"config", 5}, {"dev", false}},
       "invalid args `config` for command `microsoft_sign_in`: invalid type: integer `5`, expected struct MicrosoftConfig"},
      {"microsoft_sign_in", {{"config", {{"clientId", "c"}, {"firebaseApiKey", ""}, {"x", 1}}}, {"dev", false}},
       std::string(kMicrosoftNotConfigured)},
      {"apple_sign_in", {{"config", Json::array({""})}, {"dev", true}}, std::string(kAppleNotConfigured)},
      {"apple_sign_in", {{"config", {{"ServicesId", "s"}}}, {"dev", true}},
       "invalid args `config` for command `apple_sign_in`: missing field `servicesId`"},
      {"sso_sign_in", {{"email", "nobody"}, {"firebaseApiKey", "k"}, {"dev", false}, {"attemptId", nullptr}},
       "Enter your work email to continue with SSO."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    // The error reaches the caller as a plain JSON string.
    EXPECT_EQ(answer.value, Json(c.error));
  }
  // Asked only of a build without a secret; with one, this configuration would pass the check and
  // the sign-in would go on.
  if (google_client_secret().empty()) {
    auto answer = call("google_sign_in", {{"config", {{"clientId", "c"}, {"firebaseApiKey", "k"}}}, {"dev", false}});
    EXPECT_EQ(answer.value, Json("Google sign-in isn't available in this build."));
  }
  // An address without a domain isn't an error for this command; the answer is simply false.
  EXPECT_EQ(call("sso_discover", {{"email", "x"}, {"dev", false}}).value, Json(false));
  // Covers all the calls above: none of them got as far as the network.
  EXPECT_TRUE(fakes.requests().empty());
}

}  // namespace
}  // namespace zorvi::accounts
