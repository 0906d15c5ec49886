// The session commands through the real client on the headless backend, with the outside hosts
// sent to the TLS fake by the test hooks.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "accounts/accounts_fixture.h"
#include "app/headless_process.h"

namespace zorvi::accounts {
namespace {

using testing::FakeResponse;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// Every test has its own home folder and its own client process, so nothing stored carries over.
// The fakes are shared by the whole test program and are reset instead. Files must be written
// before the client is made if it is to find them from its start.
class HeadlessAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::FakeServices::get().reset(); }

  std::filesystem::path account_folder() const { return home.root() / "config" / "ai.kandro.desktop"; }
  void write_account_file(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(account_folder());
    // The stream is a temporary that closes at the end of the statement, so the text is fully
    // written before a client reads it.
    std::ofstream(account_folder() / name) << text;
  }
  Json invoke(HeadlessProcess& client, const std::string& command, Json args = Json::object()) {
    auto reply = client.request(Json{{"invoke", command}, {"args", std::move(args)}});
    // A plain string is unequal to every expected object, so a client that doesn't answer fails
    // the comparison and the message says why.
    if (!reply) return Json("no reply");
    // The id only pairs a reply with its request. Without it, tests can compare the whole of what
    // remains.
    reply->erase("id");
    return *reply;
  }

  XdgHome home;
};

// The order of the calls matters: the email and profile are read while their files exist, because
// the token request that follows deletes both.
TEST_F(HeadlessAccountsTest, SignedOutClient) {
  // The file ends in a newline, and the expected value below has none, so the stored text is
  // trimmed when it is read.
  write_account_file("email", "jo@corp.io\n");
  write_account_file("profile.json", R"({"ownerUid":"uid-1"})");
  HeadlessProcess client(home);

  EXPECT_EQ(invoke(client, "get_stored_email"), (Json{{"ok", true}, {"value", "jo@corp.io"}}));
  // The email is given out without a session, but the profile is not: its file exists, yet the
  // reply is null.
  EXPECT_EQ(invoke(client, "get_stored_profile"), (Json{{"ok", true}, {"value", nullptr}}));
  // With nothing stored a token request fails and forgets the last user's files.
  EXPECT_EQ(invoke(client, "get_stored_api_key"), (Json{{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_FALSE(std::filesystem::exists(account_folder() / "email"));
  EXPECT_FALSE(std::filesystem::exists(account_folder() / "profile.json"));
  // A missing email is a successful reply with null, while a missing session is an error.
  EXPECT_EQ(invoke(client, "get_stored_email"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke(client, "get_stored_session"), (Json{{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_EQ(invoke(client, "verify_session", {{"dev", false}}), (Json{{"ok", false}, {"error", "Not signed in"}}));
  // The argument's type is checked before the session is looked at. The string "false" isn't
  // converted to a boolean, and the reply names the argument instead of saying that nobody is
  // signed in.
  EXPECT_EQ(invoke(client, "verify_session", {{"dev", "false"}}),
            (Json{{"ok", false},
                  {"error", "invalid args `dev` for command `verify_session`: invalid type: string \"false\", expected a boolean"}}));
  EXPECT_EQ(invoke(client, "auth_abort_login", {{"uid", "uid-1"}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(client.finish(), 0);
  // Looked at after the client has ended, so a late request could not slip past. Signed out, none
  // of these commands has any reason to reach a server.
  EXPECT_TRUE(testing::FakeServices::get().requests().empty());
}


TEST_F(HeadlessAccountsTest, MagicLinkSignInFreshTokenThenSignOut) {
  auto& fakes = testing::FakeServices::get();
  std::string id_token = testing::make_jwt({{"sub", "uid-7"}});
  // Both tokens belong to the same user. The added "n" makes their texts differ, so the checks can
  // tell which of them was returned.
  std::string renewed = testing::make_jwt({{"sub", "uid-7"}, {"n", 2}});
  fakes.route(testing::kProdAuthHost, "POST", "/auth/magic-link/verify",
              FakeResponse{200, {}, R"({"signInToken":"sit","emailAddresses":[{"address":"jo@corp.io"}]})"});
  // Four minutes to live: inside the refresh margin from the start.
  fakes.route(testing::kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
              FakeResponse{200, {}, Json{{"idToken", id_token}, {"refreshToken", "r"}, {"expiresIn", "240"}}.dump()});
  fakes.route(testing::kSecureTokenHost, "POST", "/v1/token", testing::token_reply(renewed, "r-2", "uid-7"));
  fakes.route(testing::kProdAuthHost, "GET", "/profile", FakeResponse{200, {}, R"({"name":"Jo"})"});
  fakes.route(testing::kProdAuthHost, "POST", "/auth/session/logout", FakeResponse{200, {}, ""});
  HeadlessProcess client(home);

  // The sign-in answers with the token it was given, although that token is already inside the
  // refresh margin. Renewal waits for the first request for a fresh token.
  EXPECT_EQ(invoke(client, "auth_magic_link", {{"token", "t"}, {"firebaseApiKey", "k"}, {"dev", false}}),
            (Json{{"ok", true}, {"value", {{"apiKey", id_token}, {"uid", "uid-7"}}}}));
  // The address comes from the verify reply; the profile reply here has only a name.
  EXPECT_EQ(invoke(client, "get_stored_email"), (Json{{"ok", true}, {"value", "jo@corp.io"}}));

  // The fresh-token request trades the refresh token once; the new token is kept.
  EXPECT_EQ(invoke(client, "get_stored_api_key"), (Json{{"ok", true}, {"value", renewed}}));
  // Same answer as before, and the count of one below shows that it came from the kept token, not
  // from a second exchange.
  EXPECT_EQ(invoke(client, "get_stored_api_key"), (Json{{"ok", true}, {"value", renewed}}));
  auto refreshes = fakes.requests_to(testing::kSecureTokenHost, "POST", "/v1/token");
  ASSERT_EQ(refreshes.size(), 1u);
  // The key is the firebaseApiKey given at sign-in, so it was kept with the session for later
  // renewals. The body carries "r", the refresh token from the sign-in.
  EXPECT_EQ(refreshes[0].query, "key=k");
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=r");

  EXPECT_EQ(invoke(client, "auth_sign_out", {{"uid", "uid-7"}, {"dev", false}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke(client, "get_stored_session"), (Json{{"ok", false}, {"error", "Not signed in"}}));
  // The reply to the sign-out doesn't show that the server has been told, so the test waits for
  // the request before it reads the record.
  EXPECT_TRUE(fakes.wait_for_request_to(testing::kProdAuthHost, "POST", "/auth/session/logout"));
  auto logout = fakes.requests_to(testing::kProdAuthHost, "POST", "/auth/session/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The logout is sent with the renewed token, even though the stored session is gone by the time
  // the request is checked.
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + renewed);
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::accounts
