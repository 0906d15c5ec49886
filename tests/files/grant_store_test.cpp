/*
 * Checks how folder grants are loaded from and saved to a JSON store, and how a finished temporary
 * file takes the place of an existing one. The load tests write store text into a temporary tree,
 * load it and compare the grants that survive, and some then compare the file's bytes, since
 * loading must not rewrite it. The replace tests pass a table of file-system steps in which one
 * can be swapped for a counting or failing version. They judge the outcome by what is left in the
 * folder: destination, backup and temporary file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_util.h"
#include "file_fixture.h"
#include "files/replace_with_backup.h"

namespace zorvi::files {
namespace {

using testing::FileTree;
using testing::write_file;

// A file that cannot be read gives "<missing>", so one comparison covers both the content and the
// absence of a file.
std::string read(const std::filesystem::path& p) { return base::read_file(p).value_or("<missing>"); }

// The name "stale" is fixed so that a test can tell a name derived from the path from one taken
// out of the file. The id and path are pasted in without escaping, so they must hold no quotes or
// backslashes. The extra text goes in just before the closing brace and must bring its own leading
// comma, as in ,"write":true.
std::string grant_json(std::string_view id, std::string_view path, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","path":")" + std::string(path) +
         R"(","displayName":"stale","createdAt":5)" + std::string(extra) + "}";
}

class GrantStoreLoad : public FileTree {
 protected:
  std::filesystem::path store = temp / "app-file-grants.v1.json";
  // Each call writes the store file anew, so a test may load several texts in turn. Without a
  // second argument no folder is protected.
  std::vector<FileGrant> load(std::string_view text, const ProtectedFolders& p = {}) {
    write_file(store, text);
    return load_grant_store(store, p).grants;
  }
};

// One fault anywhere refuses the whole file, not just the entry that holds it. The faults are a
// version other than 1, a missing createdAt, text after the object, a repeated key, a negative or
// fractional createdAt, a version of 2^32, an array at the top level and an empty file. Folder "a"
// exists and is named by its canonical path, so the grants themselves give no other reason to drop
// them.
TEST_F(GrantStoreLoad, UnreadableFilesLoadNothingAndStayUntouched) {
  dir("a");
  std::string a = canon("a");
  const std::string cases[] = {
      R"({"version":2,"grants":[)" + grant_json("0f8fad5b-d9cb-469f-a165-70867728950e", a) + "]}",
      R"({"grants":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","path":")" + a + R"(","displayName":"a"}]})",
      R"({"grants":[]} x)",
      R"({"grants":[],"grants":[]})",
      R"({"grants":[)" + grant_json("0f8fad5b-d9cb-469f-a165-70867728950e", a, R"(,"write":true,"write":true)") + "]}",
      R"({"grants":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","path":")" + a +
          R"(","displayName":"a","createdAt":-1}]})",
      R"({"grants":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","path":")" + a +
          R"(","displayName":"a","createdAt":1.5}]})",
      R"({"version":4294967296,"grants":[]})",
      R"([1,[]])",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(load(text).empty());
    EXPECT_EQ(read(store), text);
  }
  // A store that does not exist is no error either: it loads as an empty list.
  std::filesystem::remove(store);
  EXPECT_TRUE(load_grant_store(store, none).grants.empty());
}

// Nine entries go in and three come out. Folder "b" is named four times: under a repeated UUID,
// under an id that is no UUID, under the claimed 4444 id, and finally under 5555, which gets it.
// So a dropped entry does not claim its folder, while a well-formed id stays claimed even when its
// entry is dropped. The 1111 entry names a missing folder and the 2222 entry a regular file.
TEST_F(GrantStoreLoad, FiltersGrantsInFileOrder) {
  dir("a");
  dir("b");
  dir("c/inner");
  std::filesystem::create_directory_symlink(temp / "c", temp / "c-link");
  write_file(temp / "file", "x");
  std::string text = R"({"grants":[)" +
                     grant_json("{0F8FAD5B-D9CB-469F-A165-70867728950E}", canon("a")) + "," +
                     // the same UUID in another form
                     grant_json("0f8fad5b-d9cb-469f-a165-70867728950e", canon("b")) + "," +
                     grant_json("not-a-uuid", canon("b")) + "," + grant_json("11111111111111111111111111111111", root + "/gone") +
                     "," + grant_json("22222222-2222-2222-2222-222222222222", canon("file")) + "," +
                     // reached through a link in the middle: the canonical folder counts
                     grant_json("urn:uuid:33333333-3333-3333-3333-333333333333", root + "/c-link/inner", R"(,"write":true)") +
                     "," +
                     // the same folder again: dropped, but its id stays claimed
                     grant_json("44444444-4444-4444-4444-444444444444", canon("c/inner")) + "," +
                     grant_json("44444444-4444-4444-4444-444444444444", canon("b")) + "," +
                     grant_json("55555555-5555-5555-5555-555555555555", canon("b")) + "]}";
  auto grants = load(text);
  ASSERT_EQ(grants.size(), 3u);
  // Ids are compared as UUID values but returned exactly as written, here with braces and
  // capitals.
  EXPECT_EQ(grants[0].id, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  EXPECT_EQ(grants[0].path, canon("a"));
  // The name comes from the folder's path; the stored "stale" is ignored. An absent "write" key
  // means read-only.
  EXPECT_EQ(grants[0].display_name, "a");
  EXPECT_FALSE(grants[0].write);
  EXPECT_EQ(grants[0].created_at, 5u);
  EXPECT_EQ(grants[1].id, "urn:uuid:33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(grants[1].path, canon("c/inner"));
  EXPECT_EQ(grants[1].display_name, "inner");
  EXPECT_TRUE(grants[1].write);
  EXPECT_EQ(grants[2].id, "55555555-5555-5555-5555-555555555555");
  EXPECT_EQ(read(store), text);  // nothing written back
}

TEST_F(GrantStoreLoad, DropsLinkedRootsAndTheApplicationsFolders) {
  dir("real");
  dir("app/data");
  dir("work");
  // Both are ordinary unprotected folders, so only their reused ids can keep them out of the
  // result.
  dir("later-a");
  dir("later-b");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  // Protecting app/data rules out a grant of that folder and also one of app, which contains it
  // and would therefore reach it.
  ProtectedFolders app{{canon("app/data")}};
  auto grants = load(R"({"grants":[)" + grant_json("11111111-1111-1111-1111-111111111111", root + "/link") + "," +
                         grant_json("22222222-2222-2222-2222-222222222222", canon("app")) + "," +
                         grant_json("33333333-3333-3333-3333-333333333333", canon("app/data/x")) + "," +
                         grant_json("44444444-4444-4444-4444-444444444444", canon("app/data")) + "," +
                         grant_json("55555555-5555-5555-5555-555555555555", canon("work")) + "," +
                         // the ids of the dropped link and the dropped application folder stay claimed
                         grant_json("11111111-1111-1111-1111-111111111111", canon("later-a")) + "," +
                         grant_json("22222222-2222-2222-2222-222222222222", canon("later-b")) + "]}",
                     app);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].path, canon("work"));
}

TEST_F(GrantStoreLoad, KeepsTheFirst128) {
  std::string text = R"({"version":1,"grants":[)";
  for (int i = 0; i < 130; ++i) {
    dir("g" + std::to_string(i));
    // The fixed part is 24 characters and the padded number 12, so an id takes 36 plus the
    // terminator and fits in 40. For i = 127 it ends in 000000000127, which keeps every id a
    // distinct, well-formed UUID.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    if (i) text += ",";
    text += grant_json(id, canon("g" + std::to_string(i)));
  }
  auto grants = load(text + "]}");
  // All 130 entries are valid, so only the limit can drop any. Counting from 0, the last one kept
  // is g127, and g128 and g129 are cut.
  ASSERT_EQ(grants.size(), 128u);
  EXPECT_EQ(grants.back().path, canon("g127"));
}

TEST_F(FileTree, StoreFileHasItsExactForm) {
  // The cfg folder is not made here, so saving has to create it.
  auto store = temp / "cfg" / "app-file-grants.v1.json";
  ASSERT_TRUE(save_grant_store(store, GrantStore{}));
  EXPECT_EQ(read(store), "{\n  \"version\": 1,\n  \"grants\": []\n}");

  GrantStore one;
  // The path holds a quote, a backslash, a line feed and a two-byte UTF-8 character. The first
  // three must come out escaped and the last as its raw bytes. "id-1" is no UUID, which shows that
  // saving does not apply the id check that loading does.
  one.grants.push_back(FileGrant{"id-1", "/x/\"q\"\\y\n\xC3\xA4", "d", true, 7, {}});
  ASSERT_TRUE(save_grant_store(store, one));
  EXPECT_EQ(read(store),
            "{\n  \"version\": 1,\n  \"grants\": [\n    {\n      \"id\": \"id-1\",\n      \"path\": "
            "\"/x/\\\"q\\\"\\\\y\\n\xC3\xA4\",\n      \"displayName\": \"d\",\n      \"write\": true,\n      "
            "\"createdAt\": 7\n    }\n  ]\n}");
  // Only the store is left in the folder: no temporary file, no backup.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(temp / "cfg")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app-file-grants.v1.json"});
}

TEST_F(FileTree, SaveFailuresNameTheirStep) {
  write_file(temp / "blocker", "x");
  // "blocker" is a regular file, so no folder can exist at that path and the failure comes before
  // any writing.
  auto e = save_grant_store(temp / "blocker" / "app-file-grants.v1.json", GrantStore{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), FileCommandError("FILE_IO_ERROR", "Could not prepare the grant store."));

  GrantStore bad;
  // The byte FF never occurs in UTF-8, so the path cannot be written as JSON text. Encoding must
  // fail before the store is touched, which is why "previous" has to survive.
  bad.grants.push_back(FileGrant{"id", "/x/\xFF", "d", false, 0, {}});
  auto store = temp / "app-file-grants.v1.json";
  write_file(store, "previous");
  e = save_grant_store(store, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Could not encode the grant store.");
  EXPECT_EQ(read(store), "previous");

  // A bare file name has no folder part and is refused rather than written to the working
  // directory.
  e = save_grant_store("app-file-grants.v1.json", GrantStore{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Grant store has no parent directory.");
}

// The root has no final component, so the whole path serves as its name. A final component that is
// not UTF-8 also falls back to the whole path, with the bad byte shown as the replacement
// character EF BF BD.
TEST(GrantDisplayName, FinalComponentOrWholePath) {
  EXPECT_EQ(grant_display_name("/home/u/Reports"), "Reports");
  EXPECT_EQ(grant_display_name("/"), "/");
  EXPECT_EQ(grant_display_name("/home/u/\xFF"), "/home/u/\xEF\xBF\xBD");
}

// The file-system steps of a replace, with one made to fail.
class ReplaceWithBackup : public FileTree {
 protected:
  std::filesystem::path dest = temp / "report.pdf";
  std::filesystem::path tmp = temp / ".zorvi-write-1.tmp";
  // Also called by hand between the cases of the failure test, because a successful replace uses
  // up the temporary file.
  void SetUp() override {
    write_file(dest, "old");
    write_file(tmp, "new");
  }
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(temp.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The end of a backup's name is not known to the test, so it is found by its prefix. Gives the
  // content, not the name.
  std::string backup() {
    for (auto& n : names())
      if (n.starts_with("report.zorvi-backup-")) return read(temp / n);
    return "<none>";
  }
};

TEST_F(ReplaceWithBackup, SwapsAndLeavesNothingBehind) {
  ReplaceSteps steps = system_replace_steps();
  int renames = 0;
  // Counts the call, then does the real rename. The first moves the destination to its backup name
  // and the second moves the temporary file in, so on entry to the second the backup must already
  // hold "old".
  steps.rename = [&](int fd, const char* from, int tfd, const char* to) {
    // At every moment the old content is at the destination or under the backup name.
    if (++renames == 2) {
      EXPECT_EQ(backup(), "old");
    }
    return system_replace_steps().rename(fd, from, tfd, to);
  };
  ASSERT_TRUE(replace_with_backup(tmp, dest, steps));
  EXPECT_EQ(read(dest), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(renames, 2);
}

TEST_F(ReplaceWithBackup, AbsentOrDanglingDestinationIsOneRename) {
  std::filesystem::remove(dest);
  // A rename acts on the link itself, so report.pdf must end as a regular file, with no backup of
  // the link left over.
  std::filesystem::create_symlink(temp / "nowhere", dest);
  ASSERT_TRUE(replace_with_backup(tmp, dest));
  EXPECT_FALSE(std::filesystem::is_symlink(dest));
  EXPECT_EQ(read(dest), "new");
  EXPECT_FALSE(std::filesystem::exists(temp / "nowhere"));  // nothing written through the link
  EXPECT_EQ(names(), std::vector<std::string>{"report.pdf"});
}

TEST_F(ReplaceWithBackup, InjectedFailuresLeaveTheOldContentReachable) {
  struct Case {
    const char* what;
    // 23 is not a call number: it makes the second call and every later one fail, so swap and
    // restore both fail. 0 matches no call, since counting starts at 1.
    int fail_rename;   // 1: destination to backup, 2: temporary to destination, 3: restore
    bool fail_remove;
    bool ok;
    const char* dest;
    const char* backup;
  };
  // In the second case call 1 moves "old" to the backup, call 2 fails and call 3 moves it back, so
  // no backup remains. In the third the restore fails too, and "old" exists only under the backup
  // name. A backup that cannot be deleted still counts as success, because the new content is
  // already in place.
  const Case cases[] = {
      {"backup rename fails", 1, false, false, "old", "<none>"},
      {"swap fails, restored", 2, false, false, "old", "<none>"},
      {"swap and restore fail", 23, false, false, "<missing>", "old"},
      {"backup delete fails", 0, true, true, "new", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The third case leaves its backup in the folder, and backup() returns the first match, so a
    // leftover could be taken for the next case's.
    for (auto& n : names())
      if (n.starts_with("report.zorvi-backup-")) std::filesystem::remove(temp / n);
    std::filesystem::remove(dest);
    write_file(dest, "old");
    write_file(tmp, "new");
    ReplaceSteps steps = system_replace_steps();
    int renames = 0;
    // A step reports failure by returning the errno value itself, which the caller gets back as a
    // generic-category error code. A failing call skips the real rename, so the files stay as they
    // were.
    steps.rename = [&](int fd, const char* from, int tfd, const char* to) {
      ++renames;
      if (renames == c.fail_rename || (c.fail_rename == 23 && renames >= 2)) return EACCES;
      return system_replace_steps().rename(fd, from, tfd, to);
    };
    steps.remove = [&](int fd, const char* name) { return c.fail_remove ? EBUSY : system_replace_steps().remove(fd, name); };
    auto r = replace_with_backup(tmp, dest, steps);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // Swap and restore fail with the same number, so this does not tell which of the two is
      // reported.
      EXPECT_EQ(r.error(), std::error_code(EACCES, std::generic_category()));
    }
    EXPECT_EQ(read(dest), c.dest);
    EXPECT_EQ(backup(), c.backup);
    EXPECT_EQ(std::filesystem::exists(tmp), !c.ok);  // the caller's temporary file is never deleted
  }
}

// Only the last extension goes, so "archive.tar.gz" keeps ".tar". A leading dot starts a name, not
// an extension, so ".env" is kept whole, and a name without an extension simply gets the suffix.
TEST(BackupName, ReplacesTheLastExtension) {
  EXPECT_EQ(backup_name("report.pdf", "u"), "report.zorvi-backup-u");
  EXPECT_EQ(backup_name("archive.tar.gz", "u"), "archive.tar.zorvi-backup-u");
  EXPECT_EQ(backup_name("README", "u"), "README.zorvi-backup-u");
  EXPECT_EQ(backup_name(".env", "u"), ".env.zorvi-backup-u");
}

}  // namespace
}  // namespace zorvi::files
