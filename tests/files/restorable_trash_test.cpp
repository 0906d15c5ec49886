#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "one file system");
    if (across) use_cross_device();
    // A folder of its own for each round; the grant stays the same.
    const std::string base = across ? "g/across" : "g/same";
    const fs::path folder = temp / base;
    dir(base + "/tree/inner");
    dir("elsewhere");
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
      auto deleted = remove(path, name == "tree");
      ASSERT_TRUE(deleted) << outcome(deleted);
      EXPECT_EQ((*deleted)["path"], path);
      std::string token = (*deleted)["undoToken"];
      EXPECT_EQ(token.size(), 36u);
      EXPECT_TRUE(std::none_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
      std::vector<std::string> expected{"manifest.json", name};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(token_dir(token)), expected);
      EXPECT_EQ(names_in(folder).size(), 2u);  // nothing staged left behind

      auto manifest = parse_trash_manifest(read_all(token_dir(token) / "manifest.json"));
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->version, 1u);
      EXPECT_EQ(manifest->token, token);
      EXPECT_EQ(manifest->original_path, path);
      EXPECT_EQ(manifest->trashed_path, (token_dir(token) / name).string());
      EXPECT_GT(manifest->created_at, 0u);

      EXPECT_EQ(outcome(undo(token)), R"({"restoredTo":")" + path + R"("})");
      EXPECT_FALSE(fs::exists(token_dir(token)));
      EXPECT_EQ(outcome(undo(token)), "UNDO_NOT_FOUND: The undo token was not found or was already used.");
    }
    EXPECT_EQ(read_all(folder / "a.txt"), std::string("bytes\0\xff\r\n", 9));
    EXPECT_EQ(read_all(folder / "tree/inner/deep.bin"), "deep");
    EXPECT_EQ(fs::status(folder / "tree/top.txt").permissions(), static_cast<fs::perms>(0604));
    EXPECT_EQ(fs::read_symlink(folder / "link"), temp / "elsewhere");
    for (const auto& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".zorvi-")) << name;
    EXPECT_EQ(renames_across > 0, across);
  }
}

TEST_F(Trash, ManifestIsTwoSpacePrettyWithoutAFinalNewline) {
  TrashManifest m{1, "t", "/a\\b\"c", "/x/t/a\\b\"c", 42};
  EXPECT_EQ(*encode_trash_manifest(m),
            "{\n  \"version\": 1,\n  \"token\": \"t\",\n  \"originalPath\": \"/a\\\\b\\\"c\",\n"
            "  \"trashedPath\": \"/x/t/a\\\\b\\\"c\",\n  \"createdAt\": 42\n}");
  m.original_path = "/bad\xff";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(outcome(remove(c.path, c.recursive)).starts_with(c.expected_start));
  }
  EXPECT_TRUE(fs::exists(temp / "g/full/one.txt"));
  EXPECT_TRUE(fs::exists(temp / "ro/kept.txt"));
}

TEST_F(Trash, RestoreWaitsForTheOriginalPathToBeFree) {
  write_file(temp / "g/a.txt", "old");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  write_file(temp / "g/a.txt", "new");
  EXPECT_EQ(outcome(undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  fs::remove(temp / "g/a.txt");
  // A dangling link occupies the path too.
  fs::create_symlink(temp / "nowhere", temp / "g/a.txt");
  EXPECT_EQ(outcome(undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  fs::remove(temp / "g/a.txt");
  EXPECT_TRUE(undo(token));
  EXPECT_EQ(read_all(temp / "g/a.txt"), "old");
}

TEST_F(Trash, RestoreNeedsTheGrantToStillAllowWriting) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  grants[0].write = false;
  EXPECT_EQ(outcome(undo(token)), "GRANT_READ_ONLY: The matching folder grant is read-only.");
  grants.erase(grants.begin());
  EXPECT_EQ(outcome(undo(token)),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Zorvi.");
  EXPECT_TRUE(fs::exists(token_dir(token) / "a.txt"));
}

TEST_F(Trash, TokenTextMustBeTheOneIssued) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = token;
  std::erase(bare, '-');
  struct Case {
    std::string text;
    std::string expected;
  };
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
  EXPECT_TRUE(undo(token));
}

TEST_F(Trash, CorruptAndInvalidManifests) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  const std::string folder = token_dir(token).string();
  const std::string original = canon("g/a.txt");
  auto record = [&](std::string_view version, std::string_view trashed) {
    return std::string("{\"version\": ") + std::string(version) + ", \"token\": \"" + token + "\", \"originalPath\": \"" +
           original + "\", \"trashedPath\": \"" + std::string(trashed) + "\", \"createdAt\": 5}";
  };
  const std::string corrupt = "UNDO_CORRUPT: The undo record is corrupt.";
  const std::string invalid = "UNDO_CORRUPT: The undo record is invalid.";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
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
    write_file(token_dir(token) / "manifest.json", c.text);
    EXPECT_EQ(outcome(undo(token)), c.expected);
    EXPECT_TRUE(fs::exists(token_dir(token) / "a.txt"));
  }
  // The array form and members of other names are read too.
  write_file(token_dir(token) / "manifest.json", "\t[1, \"" + token + "\", \"" + original + "\", \"" + folder +
                                                     "/a.txt\", 18446744073709551615]\r\n");
  EXPECT_TRUE(undo(token));
  auto again = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  auto text = read_all(token_dir(again) / "manifest.json");
  write_file(token_dir(again) / "manifest.json", "{\"extra\": [1, 2], " + text.substr(1));
  EXPECT_TRUE(undo(again));
}

// A file called manifest.json must not be overwritten by its own record.
TEST_F(Trash, AnItemNamedLikeTheRecordSurvives) {
  write_file(temp / "g/manifest.json", "user data");
  auto deleted = remove(canon("g/manifest.json"));
  ASSERT_TRUE(deleted);
  auto token = (*deleted)["undoToken"].get<std::string>();
  EXPECT_EQ(read_all(token_dir(token) / "manifest.json.item"), "user data");
  EXPECT_EQ(outcome(undo(token)), R"({"restoredTo":")" + canon("g/manifest.json") + R"("})");
  EXPECT_EQ(read_all(temp / "g/manifest.json"), "user data");
}

TEST_F(Trash, AcrossFileSystemsALinkInATreeFailsCleanly) {
  use_cross_device();
  dir("g/tree/sub");
  write_file(temp / "g/tree/sub/file.txt", "f");
  fs::create_symlink("file.txt", temp / "g/tree/sub/link");
  EXPECT_EQ(outcome(remove(canon("g/tree"), true)),
            "FILE_IO_ERROR: Could not move the item to restorable trash; the operation was rolled back.");
  EXPECT_EQ(names_in(temp / "g"), std::vector<std::string>{"tree"});
  EXPECT_EQ(read_all(temp / "g/tree/sub/file.txt"), "f");
  EXPECT_TRUE(fs::is_symlink(temp / "g/tree/sub/link"));
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

TEST_F(Trash, RelocationCopiesOnlyWhenTheRenameFails) {
  dir("from");
  dir("to");
  write_file(temp / "from/item", "x");
  UniqueFd from(::open((temp / "from").c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd to(::open((temp / "to").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(relocate_path(from.get(), "item", to.get(), "moved", system_rename_steps()));
  EXPECT_EQ(names_in(temp / "to"), std::vector<std::string>{"moved"});
  // A target that exists is never replaced, and no copy is tried for it.
  write_file(temp / "from/item", "y");
  EXPECT_EQ(relocate_path(from.get(), "item", to.get(), "moved", cross_device).error(), EEXIST);
  EXPECT_EQ(renames_across, 1);
  EXPECT_EQ(read_all(temp / "to/moved"), "x");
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
  trash.trash_dir = temp / "blocked" / "app-file-trash";
  EXPECT_EQ(outcome(remove(canon("g/a.txt"))), "FILE_IO_ERROR: Could not prepare the restorable trash.");
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
}

TEST_F(TrashFailures, AFailedRestoreKeepsTheToken) {
  write_file(temp / "g/a.txt", "a");
  auto token = (*remove(canon("g/a.txt")))["undoToken"].get<std::string>();
  fs::rename(token_dir(token) / "a.txt", temp / "aside");
  EXPECT_EQ(outcome(undo(token)), "FILE_IO_ERROR: Could not restore the item.");
  EXPECT_TRUE(fs::exists(token_dir(token) / "manifest.json"));
  fs::rename(temp / "aside", token_dir(token) / "a.txt");
  EXPECT_TRUE(undo(token));
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
}

}  // namespace
}  // namespace zorvi::files
