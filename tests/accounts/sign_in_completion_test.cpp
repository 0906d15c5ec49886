/*
 * Covers sign-in from the custom token exchange to the finished local state, using scripted HTTP
 * replies and an in-memory credential store. The exchange only returns a session; completion then
 * writes it to the store, and unless that write succeeds the cache, the generation, the files and
 * the network stay untouched. Later tests go one level down, to the profile fetch on its own and
 * to the mapping from status, body and token to a session status. Coroutines are run to their end
 * before anything is checked, so expectations see finished work.
 */
#include "accounts/sign_in_completion.h"

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "accounts/auth_service.h"
#include "accounts/session_store.h"

namespace zorvi::accounts {
namespace {

using base::Json;
using testing::FakeResponse;
using testing::kIdentityToolkitHost;
using testing::kProdAuthHost;
using testing::kDevAuthHost;
using testing::make_jwt;
using testing::run_to_end;
using Op = platform::headless::MemoryCredentialStore::Operation;

const std::string kBase = "https://auth.kandro.ai";

FakeResponse json_reply(int status, const Json& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

class SignInCompletionTest : public testing::AccountsTest {
 protected:
  // The client lives in this frame, which is enough because run_to_end returns only once the
  // coroutine has finished.
  std::expected<NativeSession, std::string> custom_sign_in(std::string key, std::string token = "sign-in-token") {
    base::HttpClient client = auth_http_client();
    return run_to_end(sign_in_with_custom_token(client, std::move(key), std::move(token), clock));
  }
  // The picture is the provider's one. It is used only when neither the profile reply nor the same
  // user's cached profile supplies a picture.
  std::expected<void, std::string> finish(const NativeSession& s, std::optional<std::string> email,
                                          std::optional<std::string> picture = std::nullopt) {
    return run_to_end(finish_native_sign_in(*state, s, kBase, std::move(email), std::move(picture)));
  }
  // Routing the same path again replaces the earlier reply; tests that sign in twice rely on that.
  void answer_profile(FakeResponse response) { fakes.route(kProdAuthHost, "GET", "/profile", std::move(response)); }
  Json profile_on_disk() { return Json::parse(read("profile.json")); }
};

TEST_F(SignInCompletionTest, CustomTokenSignIn) {
  // The uid has to come from the token's "sub" claim, since the reply carries no separate user id.
  std::string id_token = make_jwt({{"sub", "firebase-uid"}});
  fakes.route(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
              json_reply(200, {{"idToken", id_token}, {"refreshToken", "r-1"}, {"expiresIn", "3600"}}));
  auto s = custom_sign_in(" key&x");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->uid, "firebase-uid");
  EXPECT_EQ(s->firebase_api_key, " key&x");
  // The lifetime arrives as the string "3600" and becomes an absolute time. The manual clock makes
  // an exact comparison possible.
  EXPECT_EQ(s->expires_at, state->now() + 3600);
  auto sent = fakes.requests().at(0);
  EXPECT_EQ(sent.query, "key=+key%26x");  // a blank key is sent as it is, form-encoded
  EXPECT_EQ(sent.body, R"({"returnSecureToken":true,"token":"sign-in-token"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(stored_text());  // nothing stored yet
}

TEST_F(SignInCompletionTest, CustomTokenSignInFailures) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string error;
  };
  // The message depends on how far the exchange got: no answer, an error status, an unreadable
  // body, or a readable reply with a missing part. The last row has status 200 and a good ID token
  // but still fails, because a session without a refresh token could not be renewed.
  const std::vector<Case> cases = {
      {"429", {429, {}, ""}, "Too many attempts. Wait a minute and try again."},
      {"503", {503, {}, ""}, "Zorvi is having trouble right now. Try again in a moment."},
      {"400", {400, {}, R"({"error":"INVALID_CUSTOM_TOKEN"})"}, "Sign-in failed. Try again."},
      {"not JSON", {200, {}, "<html>"}, "Unexpected response from Firebase."},
      {"no answer", {.drop_connection = true}, "Couldn't reach Zorvi. Check your connection and try again."},
      {"no refresh token", json_reply(200, {{"idToken", make_jwt({{"sub", "u"}})}, {"expiresIn", 60}}),
       "Firebase didn't return a refresh token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.route(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken", c.reply);
    EXPECT_EQ(custom_sign_in("key").error(), c.error);
  }
  // Clears the requests recorded by the loop, so the empty list below proves that an empty key is
  // turned down before anything is sent.
  fakes.reset();
  EXPECT_EQ(custom_sign_in("").error(), "Firebase sign-in isn't configured yet.");
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SignInCompletionTest, CompletionStoresCachesRetiresAndRemembers) {
  put_legacy_key("api_legacy0123456789abcdef");
  // The old cache belongs to the same user, yet "stale" must not survive: the new file is built
  // from the reply plus the owner, not merged into the old one.
  write_file("profile.json", R"({"ownerUid":"uid-1","stale":true})");
  answer_profile(json_reply(200, {{"email", "jo@corp.io"}, {"name", "Jo"}}));
  NativeSession s = session("uid-1", "refresh-1", "id-token-1");
  // Completion must raise this number by exactly one. Background sign-out jobs compare against it
  // and stop once a newer sign-in has changed it.
  auto generation = state->sign_in_generation().load();

  ASSERT_TRUE(finish(s, "jo@corp.io"));
  EXPECT_EQ(parse_native_session(*stored_text())->refresh_token, "refresh-1");
  EXPECT_EQ(state->cached_session(), s);
  EXPECT_EQ(state->sign_in_generation().load(), generation + 1);
  EXPECT_FALSE(store->peek("ai.kandro.desktop", "api_key"));
  EXPECT_EQ(read("email"), "jo@corp.io");
  EXPECT_EQ(profile_on_disk(), (Json{{"email", "jo@corp.io"}, {"name", "Jo"}, {"ownerUid", "uid-1"}}));

  // Revocation on both hosts, production first, then the profile with the new token.
  auto sent = fakes.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].host + " " + sent[0].method + " " + sent[0].path, "auth.kandro.ai DELETE /profile/apiKey");
  EXPECT_EQ(sent[1].host + " " + sent[1].method + " " + sent[1].path, "auth.dev.kandro.ai DELETE /profile/apiKey");
  EXPECT_EQ(sent[2].host + " " + sent[2].method + " " + sent[2].path, "auth.kandro.ai GET /profile");
  // The token comes from the session passed in. It could not be read back from the store, which
  // does not keep ID tokens.
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer id-token-1");
  EXPECT_FALSE(sent[2].header("X-Zorvi-Client"));
}

TEST_F(SignInCompletionTest, FailedStoreWriteChangesNothing) {
  NativeSession old = session("uid-0", "refresh-0");
  store_session(old);
  state->set_cached_session(old);
  write_file("email", "old@corp.io");
  write_file("profile.json", R"({"ownerUid":"uid-0"})");
  // The store write is the step that decides the sign-in. When it fails, completion returns its
  // error before touching anything else, so the previous user stays signed in with a matching
  // cache, email file and profile.
  store->fail_next(Op::Write, {platform::CredentialError::Stage::Access, "locked"});

  auto r = finish(session("uid-1", "refresh-1", "t"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keychain write failed: locked");
  EXPECT_EQ(*stored_text(), serialize_native_session(old));
  EXPECT_EQ(state->cached_session(), old);
  EXPECT_EQ(read("email"), "old@corp.io");
  EXPECT_EQ(read("profile.json"), R"({"ownerUid":"uid-0"})");
  // A failed sign-in must not raise the number, or it would stop a sign-out job that is still
  // retrying.
  EXPECT_EQ(state->sign_in_generation().load(), 0u);
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SignInCompletionTest, SameUserKeepsThePictureAnotherUserGetsTheProviders) {
  answer_profile(json_reply(200, {{"email", "jo@corp.io"}}));
  write_file("profile.json", R"({"avatarUrl":"https://old/pic","ownerUid":"uid-1"})");
  // The reply has no picture, so there is a choice between the cached one and the provider's. The
  // cache is owned by uid-1, the user signing in, and therefore wins.
  ASSERT_TRUE(finish(session("uid-1", "r", "t"), "jo@corp.io", "https://google/pic"));
  EXPECT_EQ(profile_on_disk()["avatarUrl"], "https://old/pic");

  // The file on disk now belongs to uid-1 from the sign-in above. For uid-2 that cache does not
  // count, which leaves the provider's picture.
  ASSERT_TRUE(finish(session("uid-2", "r2", "t2"), "al@corp.io", "https://google/pic"));
  EXPECT_EQ(profile_on_disk()["avatarUrl"], "https://google/pic");
  EXPECT_EQ(profile_on_disk()["ownerUid"], "uid-2");
}

TEST_F(SignInCompletionTest, WithoutAnAddressTheProfileDecidesTheEmailFile) {
  write_file("email", "previous@corp.io");
  answer_profile(json_reply(200, {{"email", "wa@corp.io"}}));
  // With no address from the caller, the email in the profile reply replaces the one on disk.
  ASSERT_TRUE(finish(session("uid-1", "r", "t"), std::nullopt));
  EXPECT_EQ(read("email"), "wa@corp.io");

  answer_profile(FakeResponse{.drop_connection = true});
  // Without an address and without a profile there is nothing to vouch for the files, so both are
  // removed, even the profile that the same user's first sign-in has just written. The sign-in
  // itself still succeeds.
  ASSERT_TRUE(finish(session("uid-1", "r", "t"), std::nullopt));
  EXPECT_FALSE(exists("email"));
  EXPECT_FALSE(exists("profile.json"));
}

TEST_F(SignInCompletionTest, LegacyCleanUpIsBestEffort) {
  // A store task that ends abnormally while the legacy key is retired does not undo the sign-in.
  class ThrowOnRemove final : public platform::CredentialStore {
   public:
    std::shared_ptr<platform::headless::MemoryCredentialStore> inner =
        std::make_shared<platform::headless::MemoryCredentialStore>();

   protected:
    std::expected<std::optional<std::string>, platform::CredentialError> do_read(std::string_view s,
                                                                                 std::string_view e) override {
      return inner->read(s, e);
    }
    std::expected<void, platform::CredentialError> do_write(std::string_view s, std::string_view e,
                                                            std::string_view t) override {
      return inner->write(s, e, t);
    }
    std::expected<void, platform::CredentialError> do_remove(std::string_view, std::string_view) override {
      // Throwing bypasses the std::expected result, so completion has to catch exceptions here as
      // well as handle returned errors.
      throw std::runtime_error("cancelled");
    }
  };
  answer_profile(json_reply(200, {{"email", "jo@corp.io"}}));
  auto throwing = std::make_shared<ThrowOnRemove>();
  throwing->inner->put("ai.kandro.desktop", "api_key", "api_legacy0123456789abcdef");
  // A second state is needed to plug in the throwing store. It shares the fixture's folder and
  // clock, which is why read("email") below sees the file it writes.
  AccountsState other(throwing, AccountFiles(folder_), clock);
  NativeSession s = session("uid-1", "r", "t");
  auto r = run_to_end(finish_native_sign_in(other, s, kBase, std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(throwing->inner->peek("ai.kandro.desktop", "firebase_session_v1"));
  EXPECT_EQ(other.cached_session(), s);
  EXPECT_EQ(other.sign_in_generation().load(), 1u);
  EXPECT_EQ(fakes.requests_to(kProdAuthHost, "DELETE", "/profile/apiKey").size(), 1u);
  EXPECT_EQ(read("email"), "jo@corp.io");  // the rest of the completion went on

  // A read that fails gives no key: nothing is revoked and the sign-in succeeds.
  fakes.reset();
  answer_profile(json_reply(200, Json::object()));
  store->fail_next(Op::Read, {platform::CredentialError::Stage::Access, "x"});
  ASSERT_TRUE(finish(session("uid-1", "r", "t"), "jo@corp.io"));
  EXPECT_TRUE(fakes.requests_to(kProdAuthHost, "DELETE", "/profile/apiKey").empty());
}

TEST_F(SignInCompletionTest, FetchProfileStatuses) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string token;
    SessionStatus status;
    bool rewritten;
  };
  // Valid needs only a 2xx status: a body that is not JSON, or no body, leaves the cached profile
  // as it was. A 404 makes the credential invalid only when it is a legacy key and the message
  // says "not found" in any letter case. Other failures count as offline, apart from 401, which is
  // invalid for the ID token here.
  const std::vector<Case> cases = {
      {"200 profile", json_reply(200, {{"name", "Jo"}}), "t", SessionStatus::Valid, true},
      {"200 not JSON", {200, {}, "<html>"}, "t", SessionStatus::Valid, false},
      {"204 empty", {204, {}, ""}, "t", SessionStatus::Valid, false},
      {"401", {401, {}, ""}, "t", SessionStatus::Invalid, false},
      {"404 ID token", json_reply(404, {{"message", "NOT FOUND"}}), "t", SessionStatus::Offline, false},
      {"404 legacy key", json_reply(404, {{"message", "Key Not Found"}}), "api_0123456789abcdef", SessionStatus::Invalid, false},
      {"404 legacy key, other message", json_reply(404, {{"message", "gone"}}), "api_0123456789abcdef", SessionStatus::Offline, false},
      {"403", {403, {}, ""}, "t", SessionStatus::Offline, false},
      {"429", {429, {}, ""}, "t", SessionStatus::Offline, false},
      {"503", {503, {}, ""}, "t", SessionStatus::Offline, false},
      {"no answer", {.drop_connection = true}, "t", SessionStatus::Offline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again in each pass, because the check below detects a rewrite by comparing with
    // exactly this text.
    write_file("profile.json", R"({"ownerUid":"uid-1","old":true})");
    answer_profile(c.reply);
    EXPECT_EQ(run_to_end(fetch_profile(state->files(), c.token, kBase, "uid-1", std::nullopt)), c.status);
    EXPECT_EQ(read("profile.json") != R"({"ownerUid":"uid-1","old":true})", c.rewritten);
  }
}

TEST_F(SignInCompletionTest, FetchProfilePictureAndOwner) {
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> cached;  // profile.json before
    std::optional<std::string> fallback;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"own picture stays", {{"avatarUrl", "https://a"}}, R"({"avatarUrl":"https://c","ownerUid":"uid-1"})", "https://f",
       R"({"avatarUrl":"https://a","ownerUid":"uid-1"})"},
      {"empty picture replaced from cache", {{"avatarUrl", ""}}, R"({"avatarUrl":"https://c","ownerUid":"uid-1"})",
       std::nullopt, R"({"avatarUrl":"https://c","ownerUid":"uid-1"})"},
      {"empty cached picture counts", Json::object(), R"({"avatarUrl":"","ownerUid":"uid-1"})", "https://f",
       R"({"avatarUrl":"","ownerUid":"uid-1"})"},
      {"another user's cache ignored", Json::object(), R"({"avatarUrl":"https://c","ownerUid":"uid-2"})", "https://f",
       R"({"avatarUrl":"https://f","ownerUid":"uid-1"})"},
      {"empty kept without replacement", {{"avatarUrl", ""}}, std::nullopt, std::nullopt,
       R"({"avatarUrl":"","ownerUid":"uid-1"})"},
      {"owner overwritten", {{"ownerUid", "someone"}}, std::nullopt, std::nullopt, R"({"ownerUid":"uid-1"})"},
      {"array kept as it is", Json::array({1, 2}), std::nullopt, "https://f", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->files().delete_profile_cache();
    if (c.cached) write_file("profile.json", *c.cached);
    answer_profile(json_reply(200, c.reply));
    EXPECT_EQ(run_to_end(fetch_profile(state->files(), "t", kBase, "uid-1", c.fallback)), SessionStatus::Valid);
    // Compares the exact text, so key order and spacing matter too.
    EXPECT_EQ(read("profile.json"), c.written);
  }
  EXPECT_FALSE(state->files().read_profile_cache("uid-1"));  // the array has no owner
}

TEST(ProfileReplyStatus, Table) {
  struct Case {
    int status;
    std::string body;
    std::string token;
    SessionStatus expected;
  };
  // These rows mark the edges of the rules: 299 is still a success and 302 is not. The prefix must
  // be "api_" with its underscore, so "apix" is no legacy key. The phrase may stand inside a
  // longer message, but two spaces between the words break the match. A numeric message or an
  // array body must fall through to offline rather than throw.
  const std::vector<Case> cases = {
      {200, "", "t", SessionStatus::Valid},
      {299, "", "t", SessionStatus::Valid},
      {401, "", "api_x", SessionStatus::Invalid},
      {404, R"({"message":"User NOT FOUND"})", "api_x", SessionStatus::Invalid},
      {404, R"({"message":"User NOT FOUND"})", "apix", SessionStatus::Offline},
      {404, R"({"message":"not  found"})", "api_x", SessionStatus::Offline},
      {404, R"({"message":5})", "api_x", SessionStatus::Offline},
      {404, R"(["not found"])", "api_x", SessionStatus::Offline},
      {403, "", "t", SessionStatus::Offline},
      {302, "", "t", SessionStatus::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body + " " + c.token);
    EXPECT_EQ(profile_reply_status(c.status, c.body, c.token), c.expected);
  }
  EXPECT_EQ(session_status_text(SessionStatus::Valid), "valid");
  EXPECT_EQ(session_status_text(SessionStatus::Invalid), "invalid");
  EXPECT_EQ(session_status_text(SessionStatus::Offline), "offline");
}

}  // namespace
}  // namespace zorvi::accounts
