// The session commands through the real client on the headless backend, with the outside hosts
// sent to the TLS fake by the test hooks.
#include <gtest/gtest.h>

#include <fstream>

#include "accounts/accounts_fixture.h"
#include "app/headless_process.h"

namespace zorvi::accounts {
namespace {

using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

class HeadlessAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::FakeServices::get().reset(); }

  std::filesystem::path account_folder() const { return home.root() / "config" / "ai.kandro.desktop"; }
  void write_account_file(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(account_folder());
    std::ofstream(account_folder() / name) << text;
  }
  Json invoke(HeadlessProcess& client, const std::string& command, Json args = Json::object()) {
    auto reply = client.request(Json{{"invoke", command}, {"args", std::move(args)}});
    if (!reply) return Json("no reply");
    reply->erase("id");
    return *reply;
  }

  XdgHome home;
};

TEST_F(HeadlessAccountsTest, SignedOutClient) {
  write_account_file("email", "jo@corp.io\n");
  write_account_file("profile.json", R"({"ownerUid":"uid-1"})");
  HeadlessProcess client(home);

  EXPECT_EQ(invoke(client, "get_stored_email"), (Json{{"ok", true}, {"value", "jo@corp.io"}}));
  EXPECT_EQ(invoke(client, "get_stored_profile"), (Json{{"ok", true}, {"value", nullptr}}));
  // With nothing stored a token request fails and forgets the last user's files.
  EXPECT_EQ(invoke(client, "get_stored_api_key"), (Json{{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_FALSE(std::filesystem::exists(account_folder() / "email"));
  EXPECT_FALSE(std::filesystem::exists(account_folder() / "profile.json"));
  EXPECT_EQ(invoke(client, "get_stored_email"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke(client, "get_stored_session"), (Json{{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_EQ(invoke(client, "verify_session", {{"dev", false}}), (Json{{"ok", false}, {"error", "Not signed in"}}));
  EXPECT_EQ(invoke(client, "verify_session", {{"dev", "false"}}),
            (Json{{"ok", false},
                  {"error", "invalid args `dev` for command `verify_session`: invalid type: string \"false\", expected a boolean"}}));
  EXPECT_EQ(invoke(client, "auth_abort_login", {{"uid", "uid-1"}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(client.finish(), 0);
  EXPECT_TRUE(testing::FakeServices::get().requests().empty());
}

}  // namespace
}  // namespace zorvi::accounts
