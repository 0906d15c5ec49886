#include "accounts/session_freshness.h"

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "accounts/session_store.h"
#include "accounts/sign_in_completion.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include "base/url_encoding.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::kDevAuthHost;
using testing::kProdAuthHost;
using testing::kSecureTokenHost;
using testing::run_to_end;
using testing::token_reply;
using Op = platform::headless::MemoryCredentialStore::Operation;

// Holds the answers of a route until the test lets them go, and tells the test when a request
// has reached it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits for the first request; the bound only keeps a broken test from hanging.
  bool wait_arrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

class SessionFreshnessTest : public testing::AccountsTest {
 protected:
  // A test that ends early leaves no request waiting.
  ~SessionFreshnessTest() override {
    for (auto& gate : gates_) gate->open();
  }
  // The refresh answers `response` once `gate` opens.
  void answer_refresh_after(std::shared_ptr<Gate> gate, FakeResponse response) {
    gates_.push_back(gate);
    fakes.route_with(kSecureTokenHost, "POST", "/v1/token", [gate, response](const testing::RecordedRequest&) {
      gate->pass();
      return response;
    });
  }
  // Waits until `count` callers queue for the session lock.
  bool lock_waiters(std::size_t count) { return state->session_lock().wait_for_waiters(count); }
  void answer_refresh(std::vector<FakeResponse> responses) {
    fakes.route(kSecureTokenHost, "POST", "/v1/token", std::move(responses));
  }
  void answer_refresh(FakeResponse response) { answer_refresh(std::vector<FakeResponse>{std::move(response)}); }
  std::size_t refreshes() const { return fakes.requests_to(kSecureTokenHost, "POST", "/v1/token").size(); }
  SessionResult fresh() { return run_to_end(lock_fresh_session(*state)); }

 private:
  std::vector<std::shared_ptr<Gate>> gates_;
};

TEST_F(SessionFreshnessTest, CacheIsServedWhileMoreThanTheMarginRemains) {
  answer_refresh(token_reply("new-token", "refresh-2", "uid-1"));
  store_session(session());
  state->set_cached_session(session("uid-1", "refresh-1", "cached-token", 301));

  auto served = fresh();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->id_token, "cached-token");
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(store->calls(Op::Read), 0u);  // neither the store nor the network

  clock.advance(1s);  // exactly 300 s left: due
  auto refreshed = fresh();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->id_token, "new-token");
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionFreshnessTest, FirstRequestAfterStartRefreshesThenTheCacheServes) {
  answer_refresh(token_reply("new-token", "refresh-2", "uid-1", 3600));
  store_session(session("uid-1", "refresh-1", "", 86400));  // a day away, but no ID token stored

  auto first = fresh();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id_token, "new-token");
  auto second = fresh();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id_token, "new-token");
  EXPECT_EQ(refreshes(), 1u);

  auto sent = fakes.requests_to(kSecureTokenHost, "POST", "/v1/token").at(0);
  EXPECT_EQ(sent.query, "key=web-key");
  EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=refresh-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_FALSE(sent.header("X-Zorvi-Client"));

  // The refreshed session went back to the store, without its ID token.
  auto stored = parse_native_session(*stored_text());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "refresh-2");
  EXPECT_EQ(stored->id_token, "");
  EXPECT_EQ(stored->id_token_fingerprint, id_token_fingerprint("new-token"));
  EXPECT_EQ(stored->expires_at, state->now() + 3600);
}

TEST_F(SessionFreshnessTest, ConcurrentCallersShareOneRefresh) {
  auto gate = std::make_shared<Gate>();
  answer_refresh_after(gate, token_reply("new-token", "refresh-2", "uid-1"));
  store_session(session());

  constexpr int kCallers = 10;
  std::vector<std::future<std::expected<std::string, std::string>>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(boost::asio::co_spawn(base::Runtime::global().executor(), current_id_token(*state),
                                            boost::asio::use_future));
  // The exchange answers once every other caller is queued on the lock behind it.
  ASSERT_TRUE(gate->wait_arrival());
  ASSERT_TRUE(lock_waiters(kCallers - 1));
  gate->open();
  for (auto& caller : callers) {
    auto token = caller.get();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "new-token");
  }
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(store->calls(Op::Write), 1u);
}

TEST_F(SessionFreshnessTest, ARefusedTokenIsReplacedWhateverTheCacheSaysOnceForAllItsCallers) {
  auto gate = std::make_shared<Gate>();
  answer_refresh_after(gate, token_reply("new-token", "refresh-2", "uid-1"));
  store_session(session());
  state->set_cached_session(session("uid-1", "refresh-1", "refused-token", 3000));

  constexpr int kCallers = 5;
  std::vector<std::future<SessionResult>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(boost::asio::co_spawn(base::Runtime::global().executor(),
                                            session_replacing_token(*state, "refused-token"), boost::asio::use_future));
  ASSERT_TRUE(gate->wait_arrival());
  ASSERT_TRUE(lock_waiters(kCallers - 1));
  gate->open();
  for (auto& caller : callers) {
    auto replaced = caller.get();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->id_token, "new-token");
  }
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(state->cached_session()->id_token, "new-token");
  EXPECT_EQ(fresh()->id_token, "new-token");

  // A caller refused a token that is no longer current gets the current one, with no exchange.
  EXPECT_EQ(run_to_end(session_replacing_token(*state, "refused-token"))->id_token, "new-token");
  EXPECT_EQ(refreshes(), 1u);

  // Out of reach, the refused token is not handed back.
  answer_refresh(FakeResponse{503, {}, ""});
  EXPECT_EQ(run_to_end(session_replacing_token(*state, "new-token")).error(), SessionError::unreachable());
  // Nothing stored: signed out.
  delete_native_session(*store);
  state->set_cached_session(std::nullopt);
  EXPECT_EQ(run_to_end(session_replacing_token(*state, "new-token")).error(), SessionError::not_signed_in());
}

// The lock covers the whole check, write-back included: a sign-in that arrives during a refresh
// waits for it, and the refresh cannot overwrite the newer session afterwards.
TEST_F(SessionFreshnessTest, SignInDuringARefreshWaitsAndWins) {
  auto gate = std::make_shared<Gate>();
  answer_refresh_after(gate, token_reply("refreshed-a", "refresh-a2", "uid-1"));
  fakes.route(kProdAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"name":"B"})"});
  store_session(session());

  auto token = boost::asio::co_spawn(base::Runtime::global().executor(), current_id_token(*state),
                                     boost::asio::use_future);
  ASSERT_TRUE(gate->wait_arrival());  // the refresh holds the lock now
  NativeSession b = session("uid-2", "refresh-b", "token-b");
  auto signed_in = boost::asio::co_spawn(base::Runtime::global().executor(),
                                         finish_native_sign_in(*state, b, "https://auth.kandro.ai", "b@corp.io",
                                                               std::nullopt),
                                         boost::asio::use_future);
  ASSERT_TRUE(lock_waiters(1));  // the sign-in waits for the refresh
  gate->open();
  EXPECT_EQ(token.get().value(), "refreshed-a");
  ASSERT_TRUE(signed_in.get());

  EXPECT_EQ(parse_native_session(*stored_text())->uid, "uid-2");
  EXPECT_EQ(state->cached_session(), b);
  EXPECT_EQ(run_to_end(current_id_token(*state)).value(), "token-b");
  EXPECT_EQ(refreshes(), 1u);
}

// A caller dropped while it waits for the lock takes nothing with it.
TEST_F(SessionFreshnessTest, CancelledWaiterLeavesTheLockToTheOthers) {
  auto gate = std::make_shared<Gate>();
  answer_refresh_after(gate, token_reply("new-token", "refresh-2", "uid-1"));
  store_session(session());

  auto first = boost::asio::co_spawn(base::Runtime::global().executor(), current_id_token(*state),
                                     boost::asio::use_future);
  ASSERT_TRUE(gate->wait_arrival());
  std::promise<bool> waiter_ended;
  auto waiter = base::spawn_detached(base::Runtime::global().io_context(), [](AccountsState& s, std::promise<bool>& done) -> base::Awaitable<void> {
    try {
      (void)co_await current_id_token(s);
      done.set_value(false);
    } catch (const boost::system::system_error&) {
      done.set_value(true);  // cancelled while waiting
    }
  }(*state, waiter_ended));
  ASSERT_TRUE(lock_waiters(1));
  waiter.cancel();
  EXPECT_TRUE(waiter_ended.get_future().get());
  EXPECT_EQ(state->session_lock().waiting(), 0u);
  gate->open();

  EXPECT_EQ(first.get().value(), "new-token");
  EXPECT_EQ(run_to_end(current_id_token(*state)).value(), "new-token");
  EXPECT_FALSE(state->session_lock().is_locked());
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionFreshnessTest, RefreshStatusMap) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"400", {400, {}, R"({"error":{"message":"TOKEN_EXPIRED"}})"}, "Your session has expired. Sign in again."},
      {"401", {401, {}, ""}, "Your session has expired. Sign in again."},
      {"403", {403, {}, ""}, "Your session has expired. Sign in again."},
      {"402", {402, {}, ""}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"404", {404, {}, ""}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"429", {429, {}, ""}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"503", {503, {}, ""}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"302", {302, {}, ""}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"no answer", {.drop_connection = true}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"200 not JSON", {200, {}, "<html>"}, "Your session has expired. Sign in again."},
      {"200 without ID token", {200, {}, R"({"refresh_token":"r","expires_in":"3600","user_id":"uid-1"})"},
       "Your session has expired. Sign in again."},
      {"200 lifetime too long", token_reply("t", "r", "uid-1", 86401), "Your session has expired. Sign in again."},
  };
  store_session(session());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_refresh(c.reply);
    auto token = run_to_end(current_id_token(*state));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), c.sentence);
  }
  EXPECT_EQ(*stored_text(), serialize_native_session(session()));  // nothing deleted or replaced
}

TEST_F(SessionFreshnessTest, UnreachableServiceFallsBackToAnUnexpiredCachedSession) {
  answer_refresh(FakeResponse{503, {}, ""});
  store_session(session());
  state->set_cached_session(session("uid-1", "refresh-1", "cached-token", 120));
  auto served = fresh();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->id_token, "cached-token");

  clock.advance(120s);  // no time left
  auto none = fresh();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SessionError::unreachable());

  // A refused refresh token is not papered over by the cache.
  state->set_cached_session(session("uid-1", "refresh-1", "cached-token", 120));
  answer_refresh(FakeResponse{400, {}, ""});
  EXPECT_EQ(fresh().error(), SessionError::expired());
}

TEST_F(SessionFreshnessTest, ReplyForAnotherUserIsExpiredAndLeavesTheStore) {
  answer_refresh(token_reply("someone-elses-token", "refresh-x", "uid-2"));
  store_session(session());
  std::string before = *stored_text();
  auto r = fresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::expired());
  EXPECT_EQ(*stored_text(), before);
  EXPECT_EQ(store->calls(Op::Write), 0u);
  EXPECT_FALSE(state->cached_session());
}

TEST_F(SessionFreshnessTest, FailedWriteBackLosesTheRefresh) {
  answer_refresh(token_reply("new-token", "refresh-2", "uid-1"));
  store_session(session());
  NativeSession old_cache = session("uid-1", "refresh-1", "old-token", 10);
  state->set_cached_session(old_cache);
  store->fail_next(Op::Write, {platform::CredentialError::Stage::Access, "disk full"});

  auto r = fresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::other("Keychain write failed: disk full"));
  EXPECT_EQ(state->cached_session(), old_cache);

  auto again = fresh();
  ASSERT_TRUE(again);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(SessionFreshnessTest, StoreFailuresAndBrokenEntries) {
  store->fail_next(Op::Read, {platform::CredentialError::Stage::Open, "no bus"});
  EXPECT_EQ(run_to_end(current_id_token(*state)).error(), "Keychain init failed: no bus");
  store->put("ai.kandro.desktop", "firebase_session_v1", "not json");
  write_file("email", "a@b.co");
  EXPECT_EQ(run_to_end(current_id_token(*state)).error(), "Your session has expired. Sign in again.");
  EXPECT_TRUE(exists("email"));  // only a missing session clears the files
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionFreshnessTest, NoStoredSessionRetiresTheLegacyKeyAndTheFiles) {
  fakes.route(kProdAuthHost, "DELETE", "/profile/apiKey", FakeResponse{500, {}, ""});
  fakes.route(kDevAuthHost, "DELETE", "/profile/apiKey", FakeResponse{.drop_connection = true});
  put_legacy_key("api_legacy0123456789abcdef");
  write_file("email", "a@b.co");
  write_file("profile.json", R"({"ownerUid":"uid-1"})");
  state->set_cached_session(session("uid-1", "refresh-1", "cached", 10));

  auto r = run_to_end(current_id_token(*state));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not signed in");
  auto deletes = fakes.requests();
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].host, kProdAuthHost);  // production first
  EXPECT_EQ(deletes[1].host, kDevAuthHost);
  for (const auto& d : deletes) {
    EXPECT_EQ(d.method, "DELETE");
    EXPECT_EQ(d.header("Authorization"), "Bearer api_legacy0123456789abcdef");
  }
  EXPECT_FALSE(store->peek("ai.kandro.desktop", "api_key"));
  EXPECT_FALSE(exists("email"));
  EXPECT_FALSE(exists("profile.json"));
  EXPECT_FALSE(state->cached_session());

  EXPECT_EQ(run_to_end(current_id_token(*state)).error(), "Not signed in");
  EXPECT_EQ(fakes.requests().size(), 2u);  // no second revocation
}

TEST_F(SessionFreshnessTest, FailingKeychainTaskIsReported) {
  // A store call that throws stands for a blocking task that ended abnormally.
  class ThrowingStore final : public platform::CredentialStore {
   protected:
    std::expected<std::optional<std::string>, platform::CredentialError> do_read(std::string_view,
                                                                                 std::string_view) override {
      throw std::runtime_error("task 7 panicked");
    }
    std::expected<void, platform::CredentialError> do_write(std::string_view, std::string_view,
                                                            std::string_view) override {
      return {};
    }
    std::expected<void, platform::CredentialError> do_remove(std::string_view, std::string_view) override { return {}; }
  };
  AccountsState throwing(std::make_shared<ThrowingStore>(), AccountFiles(folder_), clock);
  EXPECT_EQ(run_to_end(current_id_token(throwing)).error(), "Keychain task failed: task 7 panicked");
}

TEST_F(SessionFreshnessTest, SessionForUser) {
  state->set_cached_session(session("uid-1", "refresh-1", "token-1", 3600));
  EXPECT_EQ(run_to_end(session_for_user(*state, "uid-1")).value(), "token-1");
  for (std::string other : {"", "uid-2", "UID-1", "uid-1 "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(run_to_end(session_for_user(*state, other)).error(), "This recording belongs to a different signed-in account.");
  }
  auto both = run_to_end(current_id_token_and_uid(*state));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->id_token, "token-1");
  EXPECT_EQ(both->uid, "uid-1");
}

TEST(KeepUnexpiredSession, Rules) {
  NativeSession s{1, "r", "t", "f", 100, "k", "u"};
  EXPECT_TRUE(keep_unexpired_session(s, 99));
  EXPECT_FALSE(keep_unexpired_session(s, 100));
  s.id_token.clear();
  EXPECT_FALSE(keep_unexpired_session(s, 0));
  EXPECT_FALSE(keep_unexpired_session(std::nullopt, 0));
}

TEST(SessionErrorMessage, Sentences) {
  EXPECT_EQ(session_error_message(SessionError::not_signed_in()), "Not signed in");
  EXPECT_EQ(session_error_message(SessionError::expired()), "Your session has expired. Sign in again.");
  EXPECT_EQ(session_error_message(SessionError::unreachable()), "Couldn't reach Zorvi. Check your connection and try again.");
  EXPECT_EQ(session_error_message(SessionError::other("Keychain read failed: x")), "Keychain read failed: x");
}

}  // namespace
}  // namespace zorvi::accounts
