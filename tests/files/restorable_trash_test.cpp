/*
 * Checks that an item deleted into a restorable trash comes back through its undo token, using
 * real files below granted folders. A typical test calls remove, takes undoToken from the reply
 * and passes it to undo, comparing replies as text through outcome. The fixture's trash, grants
 * and renames_across are shared state that tests change on purpose: trash.steps selects how
 * renames are done, and use_cross_device makes a delete or restore meet the path that has to copy.
 * Later groups force a step to fail and then check that the item, its folder and the trash look as
 * they did before.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "trash_fixture.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::outcome;
using testing::read_all;
using testing::write_file;

class Trash : public testing::TrashTree {};

// Each kind of item goes to the trash and comes back exactly, on one file system and across two.
TEST_F(Trash, DeleteAndUndoRoundTrip) {
  // The round on one file system must come first. Nothing in the loop switches the cross-device
  // mode off again, and renames_across keeps its count, so the reverse order would break the check
  // at the end of the first plain round.
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "one file system");
    if (across) use_cross_device();
    // A folder of its own for each round; the grant stays the same.
    const std::string base = across ? "g/across" : "g/same";
    const fs::path folder = temp / base;
    dir(base + "/tree/inner");
    dir("elsewhere");
    // The explicit length of 9 keeps the bytes after the embedded NUL; built from the bare
    // literal, the string would stop after the five bytes of "bytes".
    write_file(folder / "a.txt", std::string("bytes\0\xff\r\n", 9));
    write_file(folder / "tree/inner/deep.bin", "deep");
    write_file(folder / "tree/top.txt", "top");
    ::chmod((folder / "tree/top.txt").c_str(), 0604);
    fs::create_symlink(temp / "elsewhere", folder / "link");

    // The link is trashed as itself, without recursive, and needs no copy of what it leads to.
    for (std::string name : {"a.txt", "tree", "link"}) {
      SCOPED_TRACE(name);
      if (across && name == "link") continue;  // a link cannot be copied across
      const std::string path = canon(base + "/" + name);
      // Only the tree passes recursive. The link passes false although it leads to a folder, so a
      // delete that followed it would be treating the wrong item.
      auto deleted = remove(path, name == "tree");
      ASSERT_TRUE(deleted) << outcome(deleted);
      EXPECT_EQ((*deleted)["path"], path);
      std::string token = (*deleted)["undoToken"];
      // 36 is the hyphenated UUID form: 32 hex digits and four hyphens.
      EXPECT_EQ(token.size(), 36u);
      EXPECT_TRUE(std::none_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      // symlink_status looks at the name itself. Plain exists on the path would follow the link
      // and answer for the folder it leads to.
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
      // Sorting is needed because the item's place depends on its name: a.txt and link come before
      // manifest.json, tree comes after it.
      std::vector<std::string> expected{"manifest.json", name};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(token_dir(token)), expected);
      // The folder holds a.txt, tree and link, so two names remain while one item is in the trash.
      // This also holds in the second round, where the link is skipped but still lies there.
      EXPECT_EQ(names_in(folder).size(), 2u);  // nothing staged left behind

      // The record is read from disk and parsed on its own, so the check does not lean on what the
      // delete replied.
      auto manifest = parse_trash_manifest(read_all(token_dir(token) / "manifest.json"));
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->version, 1u);
      EXPECT_EQ(manifest->token, token);
      EXPECT_EQ(manifest->original_path, path);
      EXPECT_EQ(manifest->trashed_path, (token_dir(token) / name).string());
      EXPECT_GT(manifest->created_at, 0u);

      // Undo has to put the item back before the next name is tried, or the count of two above
      // would no longer fit.
      EXPECT_EQ(outcome(undo(token)), R"({"restoredTo":")" + path + R"("})");
      EXPECT_FALSE(fs::exists(token_dir(token)));
      // A token works once. The second undo reports it as not found, because its folder went away
      // with the first.
      EXPECT_EQ(outcome(undo(token)), "UNDO_NOT_FOUND: The undo token was not found or was already used.");
    }
    EXPECT_EQ(read_all(folder / "a.txt"), std::string("bytes\0\xff\r\n", 9));
    EXPECT_EQ(read_all(folder / "tree/inner/deep.bin"), "deep");
    // 0604 gives others more than the group, which the usual umasks do not produce for a new file,
    // so a match means the mode was carried over.
    EXPECT_EQ(fs::status(folder / "tree/top.txt").permissions(), static_cast<fs::perms>(0604));
    EXPECT_EQ(fs::read_symlink(folder / "link"), temp / "elsewhere");
    for (const auto& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".zorvi-")) << name;
    // The counter ties each round to its path: it must be zero as long as plain renames did the
    // work and above zero once the cross-device steps were used.
    EXPECT_EQ(renames_across > 0, across);
  }
}

TEST_F(Trash, ManifestIsTwoSpacePrettyWithoutAFinalNewline) {
  // The paths hold a backslash and a quote, the two characters JSON must escape, so /a\b"c has to
  // come out as /a\\b\"c.
  TrashManifest m{1, "t", "/a\\b\"c", "/x/t/a\\b\"c", 42};
  EXPECT_EQ(*encode_trash_manifest(m),
            "{\n  \"version\": 1,\n  \"token\": \"t\",\n  \"originalPath\": \"/a\\\\b\\\"c\",\n"
            "  \"trashedPath\": \"/x/t/a\\\\b\\\"c\",\n  \"createdAt\": 42\n}");
  m.original_path = "/bad\xff";
  // The byte 0xff cannot occur in UTF-8, so such a path has no JSON text. Encoding fails instead
  // of writing a record with an altered path, which undo could not restore to.
  EXPECT_FALSE(encode_trash_manifest(m));
}

TEST_F(Trash, DeleteRefusals) {
  dir("g/empty");
  dir("g/full");
  write_file(temp / "g/full/one.txt", "1");
  write_file(temp / "ro/kept.txt", "k");
  struct Case {
    const char* name;
    std::string path;
    bool recursive;
    // Only the start is compared, since a successful reply goes on with a token that differs from
    // run to run.
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"the granted root", canon("g"), true, "ROOT_MUTATION_DENIED: A granted root cannot be deleted."},
      {"nothing there", canon("g/missing"), false, "NOT_FOUND: The path does not exist."},
      {"a full folder without recursive", canon("g/full"), false,
       "DIRECTORY_NOT_EMPTY: Set recursive to delete a non-empty directory."},
      {"a read-only grant", canon("ro/kept.txt"), false, "GRANT_READ_ONLY: The matching folder grant is read-only."},
      {"an empty folder without recursive", canon("g/empty"), false, R"({"path":")" + canon("g/empty")},
  };
  // The last case is the one that succeeds: an empty folder needs no recursive flag. The others
  // must leave their items alone, which the checks after the loop confirm for the two files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(outcome(remove(c.path, c.recursive)).starts_with(c.expected_start));
  }
  EXPECT_TRUE(fs::exists(temp / "g/full/one.txt"));
  EXPECT_TRUE(fs::exists(temp / "ro/kept.txt"));
}

TEST_F(Trash, RestoreWaitsForTheOriginalPathToBeFree) {
  write_file(temp / "g/a.txt", "old");
  // The same token serves all three undo calls below, so the last one also proves that a refusal
  // does not use it up.
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  write_file(temp / "g/a.txt", "new");
  EXPECT_EQ(outcome(undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  fs::remove(temp / "g/a.txt");
  // A dangling link occupies the path too.
  fs::create_symlink(temp / "nowhere", temp / "g/a.txt");
  // The link's target does not exist, so a test that followed links would call the path free. The
  // restore must look at the name itself.
  EXPECT_EQ(outcome(undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  fs::remove(temp / "g/a.txt");
  // With the path free again the restore goes through, and the content is the deleted "old", not
  // the "new" written meanwhile.
  EXPECT_TRUE(undo(token));
  EXPECT_EQ(read_all(temp / "g/a.txt"), "old");
}

TEST_F(Trash, RestoreNeedsTheGrantToStillAllowWriting) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  // The grant is changed after the delete, so undo has to check the grants as they are now; having
  // been allowed to delete is not enough.
  grants[0].write = false;
  EXPECT_EQ(outcome(undo(token)), "GRANT_READ_ONLY: The matching folder grant is read-only.");
  // Without the entry the path lies under no grant at all, which is reported differently from a
  // grant that has lost writing.
  grants.erase(grants.begin());
  EXPECT_EQ(outcome(undo(token)),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Zorvi.");
  // Both refusals leave the item in its token folder, so it can still be restored if access is
  // granted again.
  EXPECT_TRUE(fs::exists(token_dir(token) / "a.txt"));
}

TEST_F(Trash, TokenTextMustBeTheOneIssued) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = token;
  // Dropping the four hyphens leaves the 32 digits, another accepted spelling of a UUID.
  std::erase(bare, '-');
  struct Case {
    std::string text;
    std::string expected;
  };
  // There are three kinds of refusal. Another spelling of the same UUID is refused as an invalid
  // record, text that is no UUID as an invalid token, and a well-formed UUID that was never issued
  // as not found. Adding "0" makes 37 characters, so that text falls in the second group.
  const std::vector<Case> cases = {
      {upper, "UNDO_CORRUPT: The undo record is invalid."},
      {"{" + token + "}", "UNDO_CORRUPT: The undo record is invalid."},
      {"urn:uuid:" + token, "UNDO_CORRUPT: The undo record is invalid."},
      {bare, "UNDO_CORRUPT: The undo record is invalid."},
      {"not-a-token", "INVALID_UNDO_TOKEN: The undo token is invalid."},
      {token + "0", "INVALID_UNDO_TOKEN: The undo token is invalid."},
      {"00000000-0000-4000-8000-000000000000", "UNDO_NOT_FOUND: The undo token was not found or was already used."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(undo(c.text)), c.expected);
  }
  // The exact text still works after all these tries, so none of them consumed the record.
  EXPECT_TRUE(undo(token));
}

TEST_F(Trash, CorruptAndInvalidManifests) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  const std::string folder = token_dir(token).string();
  const std::string original = canon("g/a.txt");
  // Both arguments are pasted in as they are. The version gets no quotes here, so a case can pass
  // 1, 1.0 or a quoted "1" and have that very text in the record.
  auto record = [&](std::string_view version, std::string_view trashed) {
    return std::string("{\"version\": ") + std::string(version) + ", \"token\": \"" + token + "\", \"originalPath\": \"" +
           original + "\", \"trashedPath\": \"" + std::string(trashed) + "\", \"createdAt\": 5}";
  };
  // The two messages mark two stages: "corrupt" means the text could not be read as a record,
  // "invalid" means it was read but its values do not fit this token.
  const std::string corrupt = "UNDO_CORRUPT: The undo record is corrupt.";
  const std::string invalid = "UNDO_CORRUPT: The undo record is invalid.";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Cutting at 40 characters ends the text 15 characters into the token's string. 4294967296 is
  // one more than an unsigned 32-bit number holds. For the repeated member, substr(1) drops the
  // opening brace so that a second version can stand in front. The trashed path must be a direct
  // child of the token folder and not the record itself; everything else there is invalid.
  const std::vector<Case> cases = {
      {"truncated", record("1", folder + "/a.txt").substr(0, 40), corrupt},
      {"empty", "", corrupt},
      {"repeated member", "{\"version\": 1, " + record("1", folder + "/a.txt").substr(1), corrupt},
      {"missing member", "{\"version\": 1, \"token\": \"" + token + "\"}", corrupt},
      {"version as text", record("\"1\"", folder + "/a.txt"), corrupt},
      {"version not whole", record("1.0", folder + "/a.txt"), corrupt},
      {"version negative", record("-1", folder + "/a.txt"), corrupt},
      {"version too large", record("4294967296", folder + "/a.txt"), corrupt},
      {"two values", record("1", folder + "/a.txt") + " {}", corrupt},
      {"version 2", record("2", folder + "/a.txt"), invalid},
      {"trashed outside its folder", record("1", canon("g/other.txt")), invalid},
      {"trashed deeper in its folder", record("1", folder + "/x/a.txt"), invalid},
      {"trashed one level up", record("1", folder + "/.."), invalid},
      {"trashed as the folder itself", record("1", folder), invalid},
      {"trashed as the record", record("1", folder + "/manifest.json"), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the record of the same trashed item, so the cases stay independent only
    // because a refused undo leaves that item where it is.
    write_file(token_dir(token) / "manifest.json", c.text);
    EXPECT_EQ(outcome(undo(token)), c.expected);
    EXPECT_TRUE(fs::exists(token_dir(token) / "a.txt"));
  }
  // The array form and members of other names are read too.
  write_file(token_dir(token) / "manifest.json", "\t[1, \"" + token + "\", \"" + original + "\", \"" + folder +
                                                     "/a.txt\", 18446744073709551615]\r\n");
  // The array lists version, token, original path, trashed path and creation time in that order.
  // White space around it is accepted, and so is 18446744073709551615, the largest unsigned 64-bit
  // number, as the time.
  EXPECT_TRUE(undo(token));
  auto again = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  auto text = read_all(token_dir(again) / "manifest.json");
  // The opening brace is taken off the real record and put back in front of an unknown member,
  // whose array value the reader has to skip.
  write_file(token_dir(again) / "manifest.json", "{\"extra\": [1, 2], " + text.substr(1));
  EXPECT_TRUE(undo(again));
}

// A file called manifest.json must not be overwritten by its own record.
TEST_F(Trash, AnItemNamedLikeTheRecordSurvives) {
  write_file(temp / "g/manifest.json", "user data");
  auto deleted = remove(canon("g/manifest.json"));
  ASSERT_TRUE(deleted);
  auto token = (*deleted)["undoToken"].get<std::string>();
  // The item is stored with an added .item, which lets it share the token folder with
  // manifest.json.
  EXPECT_EQ(read_all(token_dir(token) / "manifest.json.item"), "user data");
  // The name comes back without .item, so the restore must take it from the recorded original path
  // and not from the name in the trash.
  EXPECT_EQ(outcome(undo(token)), R"({"restoredTo":")" + canon("g/manifest.json") + R"("})");
  EXPECT_EQ(read_all(temp / "g/manifest.json"), "user data");
}

TEST_F(Trash, AcrossFileSystemsALinkInATreeFailsCleanly) {
  use_cross_device();
  dir("g/tree/sub");
  write_file(temp / "g/tree/sub/file.txt", "f");
  // The link lies two levels down, beside a file that can be copied, so the refusal comes in the
  // middle of a tree and a partial copy has to be undone.
  fs::create_symlink("file.txt", temp / "g/tree/sub/link");
  EXPECT_EQ(outcome(remove(canon("g/tree"), true)),
            "FILE_IO_ERROR: Could not move the item to restorable trash; the operation was rolled back.");
  // The tree is back under its own name, with no staging name beside it.
  EXPECT_EQ(names_in(temp / "g"), std::vector<std::string>{"tree"});
  EXPECT_EQ(read_all(temp / "g/tree/sub/file.txt"), "f");
  EXPECT_TRUE(fs::is_symlink(temp / "g/tree/sub/link"));
  // The token folder made for the failed delete is gone too.
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

TEST_F(Trash, RelocationCopiesOnlyWhenTheRenameFails) {
  dir("from");
  dir("to");
  write_file(temp / "from/item", "x");
  UniqueFd from(::open((temp / "from").c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd to(::open((temp / "to").c_str(), O_RDONLY | O_DIRECTORY));
  // Relocation works on open folder descriptors and names within them. With the system's steps the
  // rename does the whole job.
  ASSERT_TRUE(relocate_path(from.get(), "item", to.get(), "moved", system_rename_steps()));
  EXPECT_EQ(names_in(temp / "to"), std::vector<std::string>{"moved"});
  // A target that exists is never replaced, and no copy is tried for it.
  write_file(temp / "from/item", "y");
  // EEXIST ends the relocation at once. A copy is tried when the rename fails for crossing
  // devices, not when the target name is taken.
  EXPECT_EQ(relocate_path(from.get(), "item", to.get(), "moved", cross_device).error(), EEXIST);
  // One, because the relocation before it went through the system's steps and is not counted here.
  EXPECT_EQ(renames_across, 1);
  EXPECT_EQ(read_all(temp / "to/moved"), "x");
  // Now the target name is free, so the copy goes ahead, and the source is removed after it: the
  // from folder ends up empty.
  ASSERT_TRUE(relocate_path(from.get(), "item", to.get(), "second", cross_device));
  EXPECT_EQ(names_in(temp / "to"), (std::vector<std::string>{"moved", "second"}));
  EXPECT_EQ(names_in(temp / "from"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvi::files

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_all;
using testing::write_file;

class TrashFailures : public testing::TrashTree {};

TEST_F(TrashFailures, ATrashThatCannotBeMadeChangesNothing) {
  write_file(temp / "g/a.txt", "a");
  write_file(temp / "blocked", "a file where the trash's folder should be");
  // The parent of the trash is a plain file, so making the folder fails whatever rights the test
  // runs with; permission bits would not stop root.
  trash.trash_dir = temp / "blocked" / "app-file-trash";
  EXPECT_EQ(outcome(remove(canon("g/a.txt"))), "FILE_IO_ERROR: Could not prepare the restorable trash.");
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
}

TEST_F(TrashFailures, AFailedRestoreKeepsTheToken) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  // The record stays while the item is moved aside, so undo gets past its checks and fails at the
  // move itself.
  fs::rename(token_dir(token) / "a.txt", temp / "aside");
  EXPECT_EQ(outcome(undo(token)), "FILE_IO_ERROR: Could not restore the item.");
  EXPECT_TRUE(fs::exists(token_dir(token) / "manifest.json"));
  fs::rename(temp / "aside", token_dir(token) / "a.txt");
  // The failed undo kept the record, so the same token works once the item is back in its folder.
  EXPECT_TRUE(undo(token));
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
}

}  // namespace
}  // namespace zorvi::files

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::outcome;
using testing::read_all;
using testing::write_file;

// Makes a node of a kind that has no bytes to copy; false when this machine does not allow it.
bool make_special(const fs::path& path, const std::string& kind) {
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
  // Major 1, minor 3 is the null device on Linux. Making the node takes a privilege that ordinary
  // users lack.
  if (kind == "null device") return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  if (kind == "socket") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL in sun_path. A longer one would be cut by snprintf,
    // and the socket would be bound under another name.
    if (fd < 0 || path.string().size() >= sizeof address.sun_path) return false;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Binding is what creates the node on disk, and closing the descriptor does not remove it, so
    // a socket node is left for the test to move.
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
  }
  return false;
}

class Relocation : public testing::TrashTree {};

// Across file systems only files, folders and links are items the copy knows: anything else
// fails the relocation, which is rolled back, on the way into the trash and on the way out.
TEST_F(Relocation, NodesThatAreNotFilesAreRefusedAndRolledBack) {
  for (std::string kind : {"fifo", "null device", "socket"}) {
    SCOPED_TRACE(kind);
    // Starts each kind from a fresh tree, since the round before leaves its own node behind, or
    // none when the kind was skipped.
    fs::remove_all(temp / "g/tree");
    dir("g/tree/sub");
    write_file(temp / "g/tree/sub/file.txt", "f");
    // A device node needs the right to make one; the other kinds stand for it then.
    if (!make_special(temp / "g/tree/sub/node", kind)) continue;
    // The type is noted before anything moves and compared after each step; symlink_status reads
    // it without opening the node.
    const auto type = fs::symlink_status(temp / "g/tree/sub/node").type();

    use_cross_device();
    EXPECT_EQ(outcome(remove(canon("g/tree"), true)),
              "FILE_IO_ERROR: Could not move the item to restorable trash; the operation was rolled back.");
    EXPECT_EQ(names_in(temp / "g"), std::vector<std::string>{"tree"});
    EXPECT_EQ(fs::symlink_status(temp / "g/tree/sub/node").type(), type);
    EXPECT_EQ(read_all(temp / "g/tree/sub/file.txt"), "f");
    EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});

    // Trashed by a rename, it cannot come back by a copy: it stays under its token.
    trash.steps = &system_rename_steps();
    // A rename moves only the name and reads nothing from the node, so a kind that cannot be
    // copied can still be trashed this way.
    auto deleted = remove(canon("g/tree/sub/node"));
    ASSERT_TRUE(deleted) << outcome(deleted);
    std::string token = (*deleted)["undoToken"];
    // Switching after the delete makes the restore alone meet the device boundary.
    use_cross_device();
    EXPECT_EQ(outcome(undo(token)), "FILE_IO_ERROR: Could not restore the item.");
    EXPECT_EQ(fs::symlink_status(token_dir(token) / "node").type(), type);
    // The failed copy left nothing at the original path, neither a partial node nor a temporary
    // name.
    EXPECT_EQ(names_in(temp / "g/tree/sub"), std::vector<std::string>{"file.txt"});
    trash.steps = &system_rename_steps();
    EXPECT_TRUE(undo(token));
    EXPECT_EQ(fs::symlink_status(temp / "g/tree/sub/node").type(), type);
  }
}

// A sparse file keeps its holes in the copy: the trash takes the room of its data, not its length.
TEST_F(Relocation, ASparseFileKeepsItsHolesAcrossFileSystems) {
  // 64 MiB, far above the 1 MiB limit used below, so a copy that filled the holes could not pass
  // for a sparse one.
  constexpr off_t kLength = 64 * 1024 * 1024;
  const fs::path file = temp / "g/sparse.img";
  {
    // The inner block closes the descriptor before the file is measured and deleted.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "middle", 6, kLength / 2), 6);
    ASSERT_EQ(::ftruncate(fd.get(), kLength), 0);  // a hole at the end too
  }
  struct stat original{};
  ASSERT_EQ(::stat(file.c_str(), &original), 0);
  // st_blocks counts units of 512 bytes, so under 1 MiB means fewer than 2048 of them. If the
  // source has no holes here, the later checks say nothing about the copy, hence the assert.
  ASSERT_LT(original.st_blocks * 512, 1024 * 1024) << "this file system keeps no holes";

  use_cross_device();
  auto deleted = remove(canon("g/sparse.img"));
  ASSERT_TRUE(deleted) << outcome(deleted);
  std::string token = (*deleted)["undoToken"];
  struct stat copied{};
  ASSERT_EQ(::stat((token_dir(token) / "sparse.img").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_size, kLength);
  EXPECT_LT(copied.st_blocks * 512, 1024 * 1024);
  // The mask drops the file type bits and keeps the permissions, which the copy must take over
  // from the source.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);

  ASSERT_TRUE(undo(token));
  struct stat back{};
  ASSERT_EQ(::stat(file.c_str(), &back), 0);
  EXPECT_EQ(back.st_size, kLength);
  EXPECT_LT(back.st_blocks * 512, 1024 * 1024);
  std::string bytes = read_all(file);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(kLength / 2, 6), "middle");
  // From byte 4 on, the first byte that is not zero must be the start of "middle" at 33,554,432,
  // so the hole reads as zeros and the data kept its offset. The next check does the same for the
  // hole at the end.
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), static_cast<std::size_t>(kLength / 2));
  EXPECT_EQ(bytes.find_first_not_of('\0', kLength / 2 + 6), std::string::npos);
}

// The copy is in place when the source cannot be removed: the relocation succeeds and the item
// is at both paths.
TEST_F(Relocation, ASourceThatCannotBeRemovedStillSucceeds) {
  open_to_others();
  dir("from");
  dir("to");
  write_file(temp / "from/item", "bytes");
  // Removing a name needs write permission on its folder, not on the file. With 0555 the item can
  // be read and copied but not unlinked.
  fs::permissions(temp / "from", fs::perms(0555));
  fs::permissions(temp / "to", fs::perms(0777));
  UniqueFd from(::open((temp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(::open((temp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The call runs as an ordinary user because root ignores these permission bits and would remove
  // the source after all.
  auto moved = testing::as_ordinary_user([&] { return relocate_path(from.get(), "item", to.get(), "item", cross_device); });
  // Gives the owner write permission again, so that the temporary tree can be cleared away.
  fs::permissions(temp / "from", fs::perms(0755));
  EXPECT_TRUE(moved) << (moved ? 0 : moved.error());
  EXPECT_EQ(read_all(temp / "from/item"), "bytes");
  EXPECT_EQ(read_all(temp / "to/item"), "bytes");
  EXPECT_EQ(names_in(temp / "to"), std::vector<std::string>{"item"});
}

// Each step of a delete that can fail after the item was touched puts it back.
TEST_F(Relocation, FailedStepsOfADeleteLeaveTheItemInPlace) {
  write_file(temp / "g/a.txt", "a");
  struct Case {
    const char* name;
    // Runs after the loop has reset the trash, and changes just what makes its own step fail.
    std::function<void()> arrange;
    std::string expected;
  };
  // Lets the folder be planted once; it is set by the last case and cleared by the first move it
  // acts on.
  bool armed = false;
  // Refuses the rename that takes the item from its name.
  RenameSteps refuse_staging{[](int, const char*, int, const char*) { return EACCES; }};
  // Puts a folder where the manifest goes, once the item has reached its token folder.
  RenameSteps occupy_manifest{[&](int from_dir, const char* from, int to_dir, const char* to) {
    int e = system_rename_steps().rename(from_dir, from, to_dir, to);
    // The rename that stages the item stays in one folder and is let through; the move into the
    // token folder joins two different ones. The flag is cleared first, so the rollback's move
    // back does not plant a second folder in the user's own.
    if (e == 0 && armed && !testing::same_folder(from_dir, to_dir)) {
      armed = false;
      ::mkdirat(to_dir, "manifest.json", 0700);
    }
    return e;
  }};
  // Some cases overwrite trash_dir, so the loop needs the prepared path to return to.
  const auto prepared = trash.trash_dir;
  const std::vector<Case> cases = {
      {"staging rename", [&] { trash.steps = &refuse_staging; },
       "FILE_IO_ERROR: Could not stage the item for restorable trash; nothing was deleted."},
      // A trash whose path is no text cannot name the item in its record.
      {"manifest encode", [&] { trash.trash_dir = temp / "data" / "trash-\xff"; },
       "FILE_IO_ERROR: Could not record the undo manifest."},
      {"manifest encode across file systems",
       [&] {
         trash.trash_dir = temp / "data" / "trash-\xff";
         use_cross_device();
       },
       "FILE_IO_ERROR: Could not record the undo manifest."},
      {"manifest write",
       [&] {
         armed = true;
         trash.steps = &occupy_manifest;
       },
       "FILE_IO_ERROR: Could not record the undo manifest; delete was rolled back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps and the path persist in the fixture. Without this reset a case would fail at the
    // step the case before it had broken.
    trash.steps = &system_rename_steps();
    trash.trash_dir = prepared;
    c.arrange();
    EXPECT_EQ(outcome(remove(canon("g/a.txt"))), c.expected);
    // The item must have its own name again, with no staged name beside it; the same file then
    // serves the next case.
    EXPECT_EQ(names_in(temp / "g"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  }
}

}  // namespace
}  // namespace zorvi::files
