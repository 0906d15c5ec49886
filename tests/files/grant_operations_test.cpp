/*
 * Checks the grant rules as plain calls on a GrantStore, without a runtime or dialogs, and then
 * the watch registry by itself. Granting takes two steps: examine_picked_folder turns an answer
 * into a checked canonical folder, and add_grant stores it or returns the grant that already
 * covers it. The operations write the store file as part of the change, so tests delete or block
 * that file to see whether a save took place or failed.
 */
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "file_fixture.h"
#include "files/grant_operations.h"
#include "files/watch_registry.h"

namespace zorvi::files {
namespace {

using testing::write_file;

class GrantOperations : public testing::FileTree {
 protected:
  GrantStore store;
  std::filesystem::path store_file = temp / "cfg" / "app-file-grants.v1.json";
  // Does both steps of a grant as a successful pick would, with 1234 as the fixed creation time
  // that a test checks later.
  FileGrant pick(const std::filesystem::path& answer) {
    auto folder = examine_picked_folder(answer, none);
    EXPECT_TRUE(folder) << folder.error();
    auto grant = add_grant(store, *folder, store_file, none, 1234);
    EXPECT_TRUE(grant) << grant.error();
    return *grant;
  }
};

// File URLs count as local with no host or with localhost; another host or scheme is refused.
TEST_F(GrantOperations, PickedAnswers) {
  dir("folder");
  dir("app/data");
  write_file(temp / "file.txt", "x");
  // Protection reaches both ways: app is refused because it contains this folder, and
  // app/data/inner because it lies within it.
  ProtectedFolders app{{canon("app/data")}};
  struct Case {
    std::string answer;
    std::string expected;  // the canonical folder or the failure text
  };
  const std::vector<Case> cases = {
      {canon("folder"), canon("folder")},
      {"file://" + canon("folder"), canon("folder")},
      {"file://localhost" + canon("folder"), canon("folder")},
      {"https://example.com/share", "Only local filesystem folders can be granted."},
      {"file://server/share", "Only local filesystem folders can be granted."},
      {canon("gone"), "The selected folder is unavailable."},
      {canon("file.txt"), "The selected path is not a folder."},
      {canon("app"), "Folders that hold Zorvi's own data cannot be granted."},
      {canon("app/data/inner"), "Folders that hold Zorvi's own data cannot be granted."},
      {canon("app/data"), "Folders that hold Zorvi's own data cannot be granted."},
  };
  // Must exist before the loop, so that its refusal comes from the protection and not from a
  // missing folder.
  dir("app/data/inner");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = examine_picked_folder(c.answer, app);
    EXPECT_EQ(r ? r->path : r.error(), c.expected);
  }
}

TEST_F(GrantOperations, PickAddsOnceAndSaves) {
  dir("a");
  std::filesystem::create_directory_symlink(temp / "a", temp / "a-link");
  FileGrant first = pick(temp / "a");
  EXPECT_EQ(first.path, canon("a"));
  EXPECT_EQ(first.display_name, "a");
  EXPECT_FALSE(first.write);
  EXPECT_EQ(first.created_at, 1234u);
  EXPECT_EQ(first.id.size(), 36u);
  // In the 8-4-4-4-12 form of a UUID, index 14 (8 + 1 + 4 + 1) is the version digit; 4 stands for
  // a random one.
  EXPECT_EQ(first.id[14], '4');
  std::string saved = base::read_file(store_file).value();

  // The same folder through a link: the existing grant, nothing saved.
  std::filesystem::remove(store_file);
  FileGrant again = pick(temp / "a-link");
  EXPECT_EQ(again.id, first.id);
  // The file was deleted just before, so its absence shows that the second pick did not save.
  EXPECT_FALSE(std::filesystem::exists(store_file));
  EXPECT_EQ(store.grants.size(), 1u);
  EXPECT_NE(saved.find(first.id), std::string::npos);
}

// The cap limits new grants. A folder that is already granted is found before the cap is applied,
// so picking it again works even with a full store.
TEST_F(GrantOperations, CapCountsDeadGrantsButNotRepicks) {
  for (std::size_t i = 0; i < kMaxGrants; ++i) pick(dir("g" + std::to_string(i)));
  std::filesystem::remove_all(temp / "g0");  // still counts towards the cap
  auto folder = examine_picked_folder(dir("new"), none);
  auto refused = add_grant(store, *folder, store_file, none, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Zorvi supports up to 128 folder grants on one installation.");
  auto existing = add_grant(store, *examine_picked_folder(temp / "g5", none), store_file, none, 1);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->id, store.grants[5].id);
}

TEST_F(GrantOperations, WriteFlagAndRevoke) {
  FileGrant g = pick(dir("a"));
  auto on = set_grant_write(store, g.id, true, store_file);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->write);
  EXPECT_TRUE(store.grants[0].write);
  std::filesystem::remove(store_file);
  // Setting the value it already has still writes the file, unlike picking a folder again.
  ASSERT_TRUE(set_grant_write(store, g.id, true, store_file));  // saved again, same value
  EXPECT_TRUE(std::filesystem::exists(store_file));

  std::string upper = g.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // IDs are compared as exact text, so the same UUID in capitals is unknown. Here that is an
  // error, while remove_grant answers false.
  EXPECT_EQ(set_grant_write(store, upper, false, store_file).error(), "The folder grant was not found.");
  EXPECT_EQ(remove_grant(store, upper, store_file), false);
  EXPECT_EQ(remove_grant(store, g.id, store_file), true);
  EXPECT_TRUE(store.grants.empty());
  EXPECT_EQ(remove_grant(store, g.id, store_file), false);
}

TEST_F(GrantOperations, FailedSavesLeaveMemoryAsItWas) {
  FileGrant g = pick(dir("a"));
  auto blocked = temp / "blocked" / "app-file-grants.v1.json";
  // A plain file in the place of the parent folder makes preparing the store fail in each of the
  // three operations.
  write_file(temp / "blocked", "not a folder");
  auto b = examine_picked_folder(dir("b"), none);
  EXPECT_EQ(add_grant(store, *b, blocked, none, 1).error(), "Could not prepare the grant store.");
  EXPECT_EQ(set_grant_write(store, g.id, true, blocked).error(), "Could not prepare the grant store.");
  EXPECT_EQ(remove_grant(store, g.id, blocked).error(), "Could not prepare the grant store.");
  // The store still holds the one old grant with its old flag: b was not added, and g was neither
  // changed nor removed.
  ASSERT_EQ(store.grants.size(), 1u);
  EXPECT_FALSE(store.grants[0].write);
}

TEST(GrantReply, MembersInRecordOrder) {
  FileGrant g{"id", "/x", "x", true, 5, {}};
  // Compared as text, so the order of the members is part of what is checked.
  EXPECT_EQ(grant_reply(g)->dump(), R"({"id":"id","path":"/x","displayName":"x","write":true,"createdAt":5})");
  // The byte 0xFF cannot occur in UTF-8, so the reply fails with an error instead of carrying a
  // damaged path.
  g.path = "/\xFF";
  EXPECT_EQ(grant_reply(g).error(), "path contains invalid UTF-8 characters");
  // Times before the epoch become 0 rather than wrapping round to a huge unsigned number.
  EXPECT_EQ(milliseconds_since_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  // 1,234,567 microseconds are 1234.567 ms; the fraction is cut off.
  EXPECT_EQ(milliseconds_since_epoch(std::chrono::system_clock::time_point(std::chrono::microseconds(1'234'567))), 1234u);
}

TEST(WatchRegistry, RegisterCancelRelease) {
  WatchRegistry registry;
  WatchToken token;
  auto reg = registry.register_watch("w1", token);
  ASSERT_TRUE(reg);
  EXPECT_EQ(registry.register_watch("w1", WatchToken{}).error(),
            FileCommandError("WATCH_EXISTS", "That watch is already active."));
  EXPECT_EQ(registry.cancel("W1").error(), FileCommandError("WATCH_NOT_FOUND", "The file watch is not active."));
  auto cancelled = registry.cancel("w1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), R"({"cancelled":true,"watchId":"w1"})");
  // The registry cancelled the token it was given, and the test's own token shows it: copies share
  // one state.
  EXPECT_TRUE(token.cancelled());
  // Cancelling removes the entry at once, without waiting for the watch to release it. That also
  // frees the ID for the next registration.
  EXPECT_EQ(registry.cancel("w1").error().code, code::kWatchNotFound);

  // A newer watch under the same id keeps its entry when the cancelled one finishes.
  WatchToken newer;
  auto reg2 = registry.register_watch("w1", newer);
  ASSERT_TRUE(reg2);
  // A release has to check that the entry is its own. Going by the ID alone would remove the newer
  // watch.
  reg->release();
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(newer.cancelled());
  reg2->release();
  EXPECT_EQ(registry.size(), 0u);
  // Releasing a live registration cancels its token as well as removing the entry.
  EXPECT_TRUE(newer.cancelled());
}

TEST(WatchRegistry, CancelAll) {
  WatchRegistry registry;
  // With nothing registered this does nothing.
  registry.cancel_all();
  std::vector<WatchToken> tokens(3);
  std::vector<WatchRegistration> regs;
  int woken = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens[i].on_cancel([&] { ++woken; });
    regs.push_back(*registry.register_watch("w" + std::to_string(i), tokens[i]));
  }
  registry.cancel_all();
  // The callbacks have run by the time cancel_all returns, once for each token, so no waiting is
  // needed.
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(registry.size(), 0u);
  for (auto& t : tokens) EXPECT_TRUE(t.cancelled());
}

}  // namespace
}  // namespace zorvi::files
