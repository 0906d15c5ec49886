// The file commands of the whole client, driven through the headless control protocol.
#include <gtest/gtest.h>

#include <fstream>

#include "app/headless_process.h"

namespace zorvi::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a home of its own with a small project folder in it. Tests start the client
// themselves, so one test can run two clients in turn on the same home. The home must be declared
// before the folder, whose initializer uses it.
class FilesHeadless : public ::testing::Test {
 protected:
  XdgHome home;
  fs::path folder = home.root() / "home" / "Projects";
  void SetUp() override {
    fs::create_directories(folder / "docs");
    std::ofstream(folder / "docs" / "plan.txt") << "the plan";
  }
  // Returns the whole reply, so callers can look at "ok", "value" or "error". If no reply comes,
  // the failure is recorded and a null value returned.
  Json call(HeadlessProcess& client, const std::string& command, Json args = Json::object()) {
    auto reply = client.request({{"invoke", command}, {"args", std::move(args)}});
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  // The answer is nested: the outer "ok" belongs to the call, while the file command's own
  // "success", "data" and "error" sit under "value".
  Json files(HeadlessProcess& client, const std::string& op, Json payload) {
    return call(client, "app_files_execute", {{"command", op}, {"payload", std::move(payload)}});
  }
};

TEST_F(FilesHeadless, GrantAFolderWorkInItAndRevokeIt) {
  std::string canon = fs::canonical(folder).string();
  {
    HeadlessProcess client(home);
    EXPECT_EQ(call(client, "app_file_grants_list")["value"], Json::array());
    // The script queues three dialog answers, and each pick below takes the next one: null for a
    // dismissed dialog, then the project folder, then the application's config folder.
    ASSERT_TRUE(client.request({{"script", {{"folder_pick", Json::array({nullptr, folder.string(),
                                                                          (home.root() / "config").string()})}}}}));
    EXPECT_EQ(call(client, "app_file_grant_pick")["value"], nullptr);  // dismissed
    auto picked = call(client, "app_file_grant_pick");
    ASSERT_EQ(picked["ok"], true) << picked.dump();
    EXPECT_EQ(picked["value"]["path"], canon);
    EXPECT_EQ(picked["value"]["displayName"], "Projects");
    EXPECT_EQ(picked["value"]["write"], false);
    std::string id = picked["value"]["id"];
    // The application's own folders are never granted.
    EXPECT_EQ(call(client, "app_file_grant_pick")["error"], "Folders that hold Zorvi's own data cannot be granted.");

    auto list = files(client, "files_list", {{"path", canon}});
    EXPECT_EQ(list["value"]["success"], true) << list.dump();
    EXPECT_EQ(list["value"]["data"]["entries"][0]["name"], "docs");
    auto read = files(client, "files_read", {{"path", canon + "/docs/plan.txt"}});
    EXPECT_EQ(read["value"]["data"]["content"], "the plan");
    // The content of plan.txt also holds the word, so "name" shows that the name match takes
    // precedence, and that case is ignored.
    auto search = files(client, "files_search", {{"query", "PLAN"}});
    EXPECT_EQ(search["value"]["data"]["results"][0]["matchedOn"], "name");
    auto outside = files(client, "files_read", {{"path", "/etc/hostname"}});
    EXPECT_EQ(outside["value"]["error"], "PATH_OUTSIDE_GRANTS");

    auto write = call(client, "app_file_grant_set_write", {{"grantId", id}, {"write", true}});
    EXPECT_EQ(write["value"]["write"], true);
    EXPECT_EQ(call(client, "app_file_grant_set_write", {{"grantId", "nope"}, {"write", true}})["error"],
              "The folder grant was not found.");
    // Leaving out the payload fails the call itself. That differs from a refused path, whose error
    // arrives inside "value", and from the explicit null payload that files_roots accepts further
    // down.
    auto missing = call(client, "app_files_execute", {{"command", "files_roots"}});
    EXPECT_EQ(missing["ok"], false);
    // The first client has to end before the second starts on the same home, so that the grant
    // read back can only come from disk.
    EXPECT_EQ(client.finish(), 0) << client.stderr_text();
  }
  // The grant outlives the process, write flag included.
  HeadlessProcess client(home);
  auto grants = call(client, "app_file_grants_list")["value"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["write"], true);
  EXPECT_EQ(call(client, "app_file_grant_revoke", {{"grantId", grants[0]["id"]}})["value"], true);
  // Revoking a grant that is already gone answers false and is not an error.
  EXPECT_EQ(call(client, "app_file_grant_revoke", {{"grantId", grants[0]["id"]}})["value"], false);
  EXPECT_EQ(files(client, "files_roots", nullptr)["value"]["data"]["roots"], Json::array());
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// The account folder beside the application's holds who is signed in: it is no more grantable
// than the application's own folders, and neither is a folder that holds it.
TEST_F(FilesHeadless, TheAccountFolderCannotBeGranted) {
  fs::path account = home.root() / "config" / "ai.kandro.desktop";
  fs::create_directories(account / "inner");
  std::ofstream(account / "email") << "someone@example.com";
  HeadlessProcess client(home);
  // Both answers are queued at once, the account folder and a folder inside it, and the two picks
  // of the loop use them up in that order.
  ASSERT_TRUE(client.request({{"script", {{"folder_pick", Json::array({account.string(), (account / "inner").string()})}}}}));
  for (int pick = 0; pick < 2; ++pick) {
    SCOPED_TRACE(pick);
    EXPECT_EQ(call(client, "app_file_grant_pick")["error"], "Folders that hold Zorvi's own data cannot be granted.");
  }
  // The refused picks must leave nothing behind in the list of grants.
  EXPECT_EQ(call(client, "app_file_grants_list")["value"], Json::array());
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// A read-only grant inside a writable one keeps its rules: the folder above it can be neither
// moved nor deleted, so the inner folder never leaves its grant's path.
TEST_F(FilesHeadless, AFolderHoldingAReadOnlyGrantCannotBeMovedOrDeleted) {
  fs::create_directories(folder / "P" / "RO");
  std::ofstream(folder / "P" / "RO" / "kept.txt") << "kept";
  std::string canon = fs::canonical(folder).string();
  HeadlessProcess client(home);
  ASSERT_TRUE(client.request(
      {{"script", {{"folder_pick", Json::array({folder.string(), (folder / "P" / "RO").string()})}}}}));
  auto outer = call(client, "app_file_grant_pick");
  ASSERT_EQ(outer["ok"], true) << outer.dump();
  // Only the outer grant is made writable. A newly picked folder starts read-only, so the inner
  // one, picked next, stays that way without further steps.
  ASSERT_EQ(call(client, "app_file_grant_set_write", {{"grantId", outer["value"]["id"]}, {"write", true}})["ok"], true);
  ASSERT_EQ(call(client, "app_file_grant_pick")["ok"], true);

  const std::string refused =
      R"({"error":"ROOT_MUTATION_DENIED","message":"A granted folder is inside this item.","success":false})";
  EXPECT_EQ(files(client, "files_move", {{"sourcePath", canon + "/P"}, {"destinationPath", canon + "/Q"}})["value"].dump(),
            refused);
  // The delete asks for recursion, so the refusal cannot be put down to the folder having content;
  // the grant inside it is the reason.
  EXPECT_EQ(files(client, "files_delete", {{"path", canon + "/P"}, {"recursive", true}})["value"].dump(), refused);
  // Both grants cover this path, and the inner read-only one decides over the writable one above
  // it.
  EXPECT_EQ(files(client, "files_write", {{"path", canon + "/P/RO/x.txt"}, {"content", "x"}})["value"]["error"],
            "GRANT_READ_ONLY");
  // The replies alone would not show a partial move or delete, so the files are looked up on disk
  // as well.
  EXPECT_TRUE(fs::exists(folder / "P" / "RO" / "kept.txt"));
  EXPECT_TRUE(fs::exists(folder / "docs" / "plan.txt"));
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::testing
