// Sign-out: which stored session a call names, the local part, and the background job's
// schedule against the fake authentication and secure-token services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "accounts/command_call.h"
#include "accounts/session_store.h"
#include "accounts/sign_out.h"
#include "support/counter.h"

namespace zorvi::accounts {
namespace {

using platform::OrderedJson;
using testing::FakeResponse;
using testing::kDevAuthHost;
using testing::kProdAuthHost;
using testing::kSecureTokenHost;
using testing::RecordedRequest;
using testing::make_jwt;
using testing::run_to_end;
using testing::token_reply;

const char* kLogout = "/auth/session/logout";

TEST(SignOutMatching, Table) {
  // Two views of one session: the stored form knows its ID token only by fingerprint, while the
  // cached form also holds the token itself.
  NativeSession stored;
  stored.uid = "u1";
  stored.id_token_fingerprint = id_token_fingerprint("tok-1");
  NativeSession cached = stored;
  cached.id_token = "tok-1";
  struct Case {
    const char* name;
    std::optional<std::string> uid, key;
    bool expected;
  };
  // A key that matches the fingerprint settles it, even against a different uid. If the key does
  // not match, the uid decides: "u1" with "tok-0" still matches, whereas "tok-0" alone does not.
  // An empty key is treated as if none had been given, and a call that names nothing matches
  // whatever is stored.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, true},
      {"same uid", "u1", std::nullopt, true},
      {"other uid", "u2", std::nullopt, false},
      {"fingerprinted key", std::nullopt, "tok-1", true},
      {"key matches despite other uid", "u2", "tok-1", true},
      {"older key", std::nullopt, "tok-0", false},
      {"older key with uid", "u1", "tok-0", true},
      {"empty key counts as absent", std::nullopt, "", true},
      {"empty key and other uid", "u2", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_matches_token(c.uid, c.key, stored), c.expected);
  }
  EXPECT_TRUE(session_matches_token(std::nullopt, "tok-1", cached));
  // With no session to compare against, nothing can contradict the caller, so the answer is a
  // match.
  EXPECT_TRUE(session_matches_token("u9", "x", std::nullopt));
  NativeSession unfingerprinted = stored;
  unfingerprinted.id_token_fingerprint.clear();
  // An empty key must not be compared with an empty fingerprint; it matches here because it counts
  // as absent. A real key has nothing to match and is refused.
  EXPECT_TRUE(session_matches_token(std::nullopt, "", unfingerprinted));
  EXPECT_FALSE(session_matches_token(std::nullopt, "tok-1", unfingerprinted));
}

class SignOutTest : public testing::AccountsCommandsTest {
 protected:
  void SetUp() override {
    AccountsCommandsTest::SetUp();
    // Replaces the bridge's stop with a counter, which lets tests see that a job ran even when it
    // sends no request.
    bridge->stop = [this]() -> base::Awaitable<void> {
      bridge_stops.add();
      co_return;
    };
    app->state().manage(bridge);
  }
  std::size_t logouts(const char* host = kProdAuthHost) { return fakes.requests_to(host, "POST", kLogout).size(); }
  // The job is detached: these wait until it has done what the test expects.
  bool wait_for_logouts(std::size_t count, const char* host = kProdAuthHost) {
    return fakes.wait_for_requests_to(host, "POST", kLogout, count);
  }
  // Runs a job to its end; each of its sleeps moves `job_clock` on to the sleep's end.
  void run_job(std::optional<NativeSession> s, bool all = false, std::uint64_t generation = 0) {
    // Generation 0 equals the number a fresh state starts with, so by default the job does not
    // take itself for outdated. These jobs go to the production host.
    run_to_end(background_sign_out(state, bridge, SignOutJob{std::move(s), generation, false, all}, job_clock));
  }

  // Starts at the fixture clock's time, so the lifetimes given to session() mean the same to the
  // job. Since sleeps advance it at once, the whole retry schedule runs without real waiting.
  base::ManualClock job_clock{clock.now(), base::ManualClock::SleepMode::Advance};

  std::shared_ptr<BrowserBridgeStop> bridge = std::make_shared<BrowserBridgeStop>();
  testsupport::Counter bridge_stops;
};

TEST_F(SignOutTest, MatchingSignOutForgetsEverythingAndLogsOutWithTheCachedToken) {
  NativeSession s = session("uid-1", "refresh-1", "live-token");
  store_session(s);
  state->set_cached_session(s);
  put_legacy_key("api_old");
  write_file("email", "a@x.io");
  write_file("profile.json", "{}");
  fakes.route(kDevAuthHost, "POST", kLogout, FakeResponse{200, {}, ""});

  auto a = call("auth_sign_out", {{"uid", "uid-1"}, {"dev", true}, {"all", true}});
  EXPECT_TRUE(a.ok) << a;
  EXPECT_EQ(a.value, OrderedJson(nullptr));
  // The local part is finished when the call returns, so these checks need no waiting. Only the
  // logout request and the bridge stop belong to the detached job.
  EXPECT_FALSE(stored_text());
  EXPECT_FALSE(store->peek(std::string(kCredentialService), std::string(kLegacyApiKeyEntry)));
  EXPECT_FALSE(state->cached_session());
  EXPECT_FALSE(exists("email"));
  EXPECT_FALSE(exists("profile.json"));

  ASSERT_TRUE(wait_for_logouts(1, kDevAuthHost));
  EXPECT_EQ(logouts(kDevAuthHost), 1u);
  auto sent = fakes.requests_to(kDevAuthHost, "POST", kLogout).at(0);
  // Only the cached session can supply this token, as the stored text does not contain it.
  EXPECT_EQ(sent.header("Authorization"), "Bearer live-token");
  EXPECT_EQ(sent.body, R"({"scope":"all"})");
  // Checked without a wait: once the logout request has arrived the stop must have been counted,
  // which fixes the order of the two steps in the job.
  EXPECT_EQ(bridge_stops.value(), 1);
}

TEST_F(SignOutTest, AnotherUsersSessionIsLeftAndOnlyTheBridgeStops) {
  NativeSession s = session();
  store_session(s);
  write_file("email", "a@x.io");
  auto a = call("auth_sign_out", {{"uid", "someone-else"}, {"dev", false}});
  EXPECT_TRUE(a.ok) << a;
  EXPECT_TRUE(stored_text());
  EXPECT_TRUE(exists("email"));
  // No logout is sent in this case, so the bridge counter is the only sign that the job has run.
  ASSERT_TRUE(bridge_stops.wait_for(1));
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SignOutTest, UnreadableSessionIsDeletedAndTheCallFails) {
  store->put(std::string(kCredentialService), std::string(kSessionEntry), "not a session");
  write_file("email", "a@x.io");
  write_file("profile.json", "{}");
  auto a = call("auth_sign_out", {{"dev", false}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, OrderedJson("Your session has expired. Sign in again."));
  EXPECT_FALSE(stored_text());  // not left behind
  EXPECT_FALSE(exists("email"));
  EXPECT_FALSE(exists("profile.json"));
  EXPECT_EQ(bridge_stops.value(), 0);  // no job

  // A uid of the wrong type fails the call, and so does leaving out "dev". Leaving out "uid" or
  // "all" is accepted, as the calls above show.
  EXPECT_FALSE(call("auth_sign_out", {{"uid", 3}, {"dev", false}}).ok);
  EXPECT_FALSE(call("auth_sign_out", {{"all", true}}).ok);
}

TEST_F(SignOutTest, RetrySchedule) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> replies;  // in order; the last one repeats
    std::vector<std::int64_t> at;       // each attempt, seconds after the first on the job's clock
  };
  // The waits between attempts are 5, 15, 30, 60 and 120 seconds, which add up to 5, 20, 50, 110
  // and 230 after the first. Server errors and lost connections are retried up to six attempts in
  // all. An answer such as 401 or 404 ends the job just as 200 does.
  const std::vector<Case> cases = {
      {"answered 401", {FakeResponse{401, {}, ""}}, {0}},
      {"answered 200", {FakeResponse{200, {}, ""}}, {0}},
      {"503 throughout", {FakeResponse{503, {}, ""}}, {0, 5, 20, 50, 110, 230}},
      {"no answer", {FakeResponse{.drop_connection = true}}, {0, 5, 20, 50, 110, 230}},
      {"500 then 404", {FakeResponse{500, {}, ""}, FakeResponse{500, {}, ""}, FakeResponse{404, {}, ""}}, {0, 5, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    std::mutex mutex;
    std::vector<base::SystemTime> seen;
    fakes.route_with(kProdAuthHost, "POST", kLogout, [&](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      seen.push_back(job_clock.now());
      // The current request is already in `seen`, hence the minus one: the third request takes
      // index 2 of three replies, while a single reply stays at index 0.
      return c.replies[std::min(seen.size(), c.replies.size()) - 1];
    });
    run_job(session("uid-1", "refresh-1", "tok", 3600));
    std::vector<std::int64_t> at;
    // job_clock keeps running from one case to the next, so times are taken relative to the case's
    // first attempt.
    for (const auto& when : seen) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(when - seen.at(0)).count());
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(fakes.requests_to(kProdAuthHost, "POST", kLogout).at(0).body, R"({"scope":"current"})");
  }
}

TEST_F(SignOutTest, TokenRefreshBeforeTheLogout) {
  // Ten minutes left: the token as it is.
  fakes.route(kProdAuthHost, "POST", kLogout, FakeResponse{200, {}, ""});
  run_job(session("uid-1", "refresh-1", "ten-minutes", 600));
  EXPECT_TRUE(fakes.requests_to(kSecureTokenHost, "POST", "/v1/token").empty());
  EXPECT_EQ(fakes.requests_to(kProdAuthHost, "POST", kLogout).at(0).header("Authorization"), "Bearer ten-minutes");

  // 200 s left: refreshed first.
  fakes.reset();
  fakes.route(kProdAuthHost, "POST", kLogout, FakeResponse{200, {}, ""});
  std::string renewed = make_jwt({{"sub", "uid-1"}});
  fakes.route(kSecureTokenHost, "POST", "/v1/token", token_reply(renewed, "refresh-2", "uid-1"));
  run_job(session("uid-1", "refresh-1", "old", 200));
  EXPECT_EQ(fakes.requests_to(kProdAuthHost, "POST", kLogout).at(0).header("Authorization"), "Bearer " + renewed);
  EXPECT_FALSE(stored_text());  // the job's copy is neither stored nor cached
  EXPECT_FALSE(state->cached_session());

  // A revoked refresh token: no logout at all.
  fakes.reset();
  fakes.route(kSecureTokenHost, "POST", "/v1/token", FakeResponse{400, {}, R"({"error":"TOKEN_EXPIRED"})"});
  // An empty ID token forces a refresh although the session has 3600 seconds left. The 400 reply
  // is final, so the token request is not repeated.
  run_job(session("uid-1", "refresh-1", "", 3600));
  EXPECT_EQ(logouts(), 0u);
  EXPECT_EQ(fakes.requests_to(kSecureTokenHost, "POST", "/v1/token").size(), 1u);

  // Secure-token service unreachable: each attempt counts, six in all.
  fakes.reset();
  fakes.route(kSecureTokenHost, "POST", "/v1/token", FakeResponse{.drop_connection = true});
  run_job(session("uid-1", "refresh-1", "", 3600));
  EXPECT_EQ(fakes.requests_to(kSecureTokenHost, "POST", "/v1/token").size(), 6u);
  EXPECT_EQ(logouts(), 0u);
}

TEST_F(SignOutTest, NewSignInStopsTheJob) {
  // Sleeps on this clock last until the test advances it, which allows a sign-in to be placed in
  // the middle of a wait.
  base::ManualClock blocking(base::ManualClock::SleepMode::Block);
  fakes.route(kProdAuthHost, "POST", kLogout, FakeResponse{503, {}, ""});
  auto job = background_sign_out(state, bridge, SignOutJob{session("uid-1", "r", "tok", 3600), 0, false, false},
                                 blocking);
  auto done = boost::asio::co_spawn(base::Runtime::global().executor(), std::move(job), boost::asio::use_future);
  // Time may move only once the job is asleep. Advancing earlier would let the sleep start from
  // the later time, and the 5 seconds would not end it.
  ASSERT_TRUE(blocking.wait_for_waiters(1));
  EXPECT_EQ(logouts(), 1u);
  blocking.advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_for_logouts(2));
  ASSERT_TRUE(blocking.wait_for_waiters(1));
  state->sign_in_generation().fetch_add(1);  // a sign-in completes while the third attempt waits
  // Brings the clock to 20 seconds, when the third attempt is due. The job wakes, finds generation
  // 1 instead of its own 0 and ends without sending.
  blocking.advance(std::chrono::seconds(15));
  // The bounded wait turns a job that never ends into a test failure, and get() then passes on any
  // exception the job threw.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();
  EXPECT_EQ(logouts(), 2u);
}

}  // namespace
}  // namespace zorvi::accounts
