// The session commands as the front end calls them, on a headless application whose accounts
// state is the test's.
#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "accounts/command_call.h"
#include "accounts/module.h"
#include "accounts/session_freshness.h"
#include "accounts/session_store.h"
#include "platform/headless_fixture.h"

namespace zorvi::accounts {
namespace {

using platform::Json;
using testing::FakeResponse;
using testing::kProdAuthHost;
using testing::kDevAuthHost;
using testing::kSecureTokenHost;
using testing::token_reply;
using Op = platform::headless::MemoryCredentialStore::Operation;

struct Answer {
  bool ok = false;
  Json value;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "error ") << a.value.dump();
  }
};

class SessionCommandsTest : public testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    app = platform::testing::make_headless(platform::AppBuilder{}, output);
    app->state().manage(state);
  }

  Answer call(const char* name, Json args = Json::object()) {
    auto answer = testing::call_command(*app, name, std::move(args));
    return {answer.ok, std::move(answer.value)};
  }
  static Answer ok(Json value) { return {true, std::move(value)}; }
  static Answer error(std::string text) { return {false, Json(std::move(text))}; }

  void signed_in(std::string token = "token-1", std::int64_t left = 3600) {
    NativeSession s = session("uid-1", "refresh-1", token, left);
    store_session(s);
    state->set_cached_session(s);
  }
  std::size_t profile_requests() const {
    return fakes.requests_to(kProdAuthHost, "GET", "/profile").size() +
           fakes.requests_to(kDevAuthHost, "GET", "/profile").size();
  }

  platform::testing::CapturedOutput output;
  std::shared_ptr<platform::headless::HeadlessApp> app;
};

bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.value == b.value; }

TEST_F(SessionCommandsTest, NothingStored) {
  EXPECT_EQ(call("get_stored_session"), error("Not signed in"));
  EXPECT_EQ(call("get_stored_api_key"), error("Not signed in"));
  EXPECT_EQ(call("verify_session", {{"dev", false}}), error("Not signed in"));
  EXPECT_EQ(call("refresh_profile", {{"dev", false}}), error("Not signed in"));
  EXPECT_EQ(call("get_stored_profile"), ok(nullptr));
  EXPECT_EQ(call("get_stored_email"), ok(nullptr));
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SessionCommandsTest, SignedIn) {
  signed_in();
  write_file("email", " jo@corp.io\n");
  write_file("profile.json", R"({"name":"Jo","ownerUid":"uid-1"})");
  EXPECT_EQ(call("get_stored_email"), ok("jo@corp.io"));
  EXPECT_EQ(call("get_stored_api_key"), ok("token-1"));
  Answer info = call("get_stored_session");
  EXPECT_EQ(info, ok(Json::parse(R"({"apiKey":"token-1","email":"jo@corp.io","uid":"uid-1"})")));
  EXPECT_EQ(info.value.dump(), R"({"apiKey":"token-1","email":"jo@corp.io","uid":"uid-1"})");  // member order
  EXPECT_EQ(call("get_stored_profile"), ok(Json::parse(R"({"name":"Jo","ownerUid":"uid-1"})")));

  state->files().delete_stored_email();
  EXPECT_EQ(call("get_stored_session").value.dump(), R"({"apiKey":"token-1","email":null,"uid":"uid-1"})");
}

TEST_F(SessionCommandsTest, GetStoredProfileReadsTheStoreOnly) {
  NativeSession expired = session("uid-1", "refresh-1", "", -100);  // long expired, never refreshed here
  store_session(expired);
  write_file("profile.json", R"({"ownerUid":"uid-1"})");
  EXPECT_EQ(call("get_stored_profile"), ok(Json::parse(R"({"ownerUid":"uid-1"})")));
  EXPECT_TRUE(fakes.requests().empty());

  write_file("profile.json", R"({"ownerUid":"uid-2"})");
  EXPECT_EQ(call("get_stored_profile"), ok(nullptr));
  write_file("profile.json", R"({"ownerUid":1})");
  EXPECT_EQ(call("get_stored_profile"), ok(nullptr));
  write_file("profile.json", R"({"ownerUid":"uid-1"})");
  store->fail_next(Op::Read, {platform::CredentialError::Stage::Access, "x"});
  EXPECT_EQ(call("get_stored_profile"), ok(nullptr));
}

TEST_F(SessionCommandsTest, VerifySession) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> refresh;  // none: a fresh cached session
    std::optional<FakeResponse> profile;  // none: /profile must not be asked
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"valid", std::nullopt, FakeResponse{204, {}, ""}, ok("valid")},
      {"refused token", std::nullopt, FakeResponse{401, {}, ""}, ok("invalid")},
      {"forbidden", std::nullopt, FakeResponse{403, {}, ""}, ok("offline")},
      {"404 for an ID token", std::nullopt, FakeResponse{404, {}, R"({"message":"not found"})"}, ok("offline")},
      {"refresh refused", FakeResponse{400, {}, ""}, std::nullopt, ok("invalid")},
      {"refresh unreachable", FakeResponse{503, {}, ""}, std::nullopt, ok("offline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    if (c.refresh) {
      store_session(session());  // due: only stored
      state->set_cached_session(std::nullopt);
      fakes.route(kSecureTokenHost, "POST", "/v1/token", *c.refresh);
    } else {
      signed_in();
    }
    if (c.profile) fakes.route(kProdAuthHost, "GET", "/profile", *c.profile);
    EXPECT_EQ(call("verify_session", {{"dev", false}}), c.expected);
    EXPECT_EQ(profile_requests(), c.profile ? 1u : 0u);
  }
  // A credential-store failure is a status too.
  state->set_cached_session(std::nullopt);
  store->fail_next(Op::Read, {platform::CredentialError::Stage::Access, "x"});
  EXPECT_EQ(call("verify_session", {{"dev", false}}), ok("offline"));
}

TEST_F(SessionCommandsTest, DevSelectsTheDevelopmentService) {
  signed_in();
  fakes.route(kDevAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"name":"Dev"})"});
  EXPECT_EQ(call("refresh_profile", {{"dev", true}}), ok(Json::parse(R"({"name":"Dev","ownerUid":"uid-1"})")));
  EXPECT_EQ(fakes.requests_to(kDevAuthHost, "GET", "/profile").size(), 1u);
}

TEST_F(SessionCommandsTest, RefreshProfile) {
  signed_in();
  fakes.route(kProdAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"name":"New"})"});
  EXPECT_EQ(call("refresh_profile", {{"dev", false}}), ok(Json::parse(R"({"name":"New","ownerUid":"uid-1"})")));

  // Without an answer the profile already on disk is the answer; without that, a failure.
  fakes.route(kProdAuthHost, "GET", "/profile", FakeResponse{.drop_connection = true});
  EXPECT_EQ(call("refresh_profile", {{"dev", false}}), ok(Json::parse(R"({"name":"New","ownerUid":"uid-1"})")));
  fakes.route(kProdAuthHost, "GET", "/profile", FakeResponse{401, {}, ""});
  state->files().delete_profile_cache();
  EXPECT_EQ(call("refresh_profile", {{"dev", false}}), error("Profile fetch failed"));

  // A token that cannot be refreshed fails with the session's sentence.
  state->set_cached_session(std::nullopt);
  fakes.route(kSecureTokenHost, "POST", "/v1/token", FakeResponse{400, {}, ""});
  EXPECT_EQ(call("refresh_profile", {{"dev", false}}), error("Your session has expired. Sign in again."));
}

TEST_F(SessionCommandsTest, ArgumentErrorsComeFirst) {
  signed_in();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"verify_session", Json::object(), "invalid args `dev` for command `verify_session`: command verify_session missing required key dev"},
      {"verify_session", {{"dev", "true"}}, "invalid args `dev` for command `verify_session`: invalid type: string \"true\", expected a boolean"},
      {"refresh_profile", {{"dev", nullptr}}, "invalid args `dev` for command `refresh_profile`: invalid type: null, expected a boolean"},
      {"auth_abort_login", Json::object(), "invalid args `uid` for command `auth_abort_login`: command auth_abort_login missing required key uid"},
      {"auth_abort_login", {{"uid", 5}}, "invalid args `uid` for command `auth_abort_login`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), error(c.error));
  }
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_TRUE(stored_text());
}

TEST_F(SessionCommandsTest, AbortLogin) {
  // Nothing stored: nothing deleted, not even leftovers.
  write_file("email", "a@b.co");
  write_file("profile.json", R"({"ownerUid":"uid-1"})");
  EXPECT_EQ(call("auth_abort_login", {{"uid", "uid-1"}}), ok(nullptr));
  EXPECT_TRUE(exists("email"));
  EXPECT_TRUE(exists("profile.json"));

  signed_in();
  put_legacy_key("api_0123456789abcdefgh");
  for (std::string other : {"uid-2", "UID-1", "uid-1 "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(call("auth_abort_login", {{"uid", other}}), ok(nullptr));
    EXPECT_TRUE(stored_text());
    EXPECT_TRUE(state->cached_session());
    EXPECT_TRUE(exists("email"));
  }

  EXPECT_EQ(call("auth_abort_login", {{"uid", "uid-1"}}), ok(nullptr));
  EXPECT_FALSE(stored_text());
  EXPECT_FALSE(store->peek("ai.kandro.desktop", "api_key"));
  EXPECT_FALSE(state->cached_session());
  EXPECT_FALSE(exists("email"));
  EXPECT_FALSE(exists("profile.json"));
  EXPECT_TRUE(fakes.requests().empty());  // purely local

  // Missing files and a refused delete do not make it fail.
  signed_in();
  store->fail_next(Op::Remove, {platform::CredentialError::Stage::Access, "x"});
  EXPECT_EQ(call("auth_abort_login", {{"uid", "uid-1"}}), ok(nullptr));
  EXPECT_FALSE(state->cached_session());
}

TEST_F(SessionCommandsTest, AbortLoginKeepsABrokenRecord) {
  store->put("ai.kandro.desktop", "firebase_session_v1", R"({"version":2})");
  write_file("email", "a@b.co");
  EXPECT_EQ(call("auth_abort_login", {{"uid", "uid-1"}}), error("Your session has expired. Sign in again."));
  EXPECT_EQ(stored_text(), R"({"version":2})");
  EXPECT_TRUE(exists("email"));
  store->fail_next(Op::Read, {platform::CredentialError::Stage::Access, "denied"});
  EXPECT_EQ(call("auth_abort_login", {{"uid", "uid-1"}}), error("Keychain read failed: denied"));
}

// Other subsystems ask the application, not the state, for their bearer tokens.
TEST_F(SessionCommandsTest, TokensForOtherSubsystems) {
  signed_in("token-1");
  EXPECT_EQ(testing::run_to_end(current_id_token(*app)).value(), "token-1");
  EXPECT_EQ(testing::run_to_end(current_id_token_and_uid(*app)).value().uid, "uid-1");
  EXPECT_EQ(testing::run_to_end(session_for_user(*app, "uid-1")).value(), "token-1");
  EXPECT_EQ(testing::run_to_end(session_for_user(*app, "uid-2")).error(),
            "This recording belongs to a different signed-in account.");
  EXPECT_EQ(testing::run_to_end(session_with_fresh_token(*app)).value().id_token, "token-1");
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SessionCommandsTest, TheModuleRegistersItsState) {
  auto fresh_app = platform::testing::make_headless(platform::AppBuilder{}, output);
  ASSERT_TRUE(install_states(*fresh_app));
  ASSERT_TRUE(fresh_app->state().try_get<AccountsState>());
}

}  // namespace
}  // namespace zorvi::accounts
