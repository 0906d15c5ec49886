/*
 * Moves files, folders and links between granted folders on a real temporary tree, then checks the
 * answer, the contents and the trash. The fixture adds a second writable grant, "h", to those of
 * the trash fixture, so moves can cross from one grant to another. An overwrite first puts the
 * replaced item in the trash and answers with a token that undo takes. Failed moves are therefore
 * checked for two things: the files are as they were, and no trash entry stays behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "files/file_move.h"
#include "trash_fixture.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::outcome;
using testing::read_all;
using testing::write_file;

class Move : public testing::TrashTree {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the lines below add to its tree and its grants.
    TrashTree::SetUp();
    dir("g/folder/inner");
    dir("h");
    write_file(temp / "g/a.txt", "a");
    write_file(temp / "g/b.txt", "b");
    write_file(temp / "g/folder/inner/x", "x");
    write_file(temp / "ro/r.txt", "r");
    // Comes after dir("h"), since the grant is made from the folder on disk.
    grants.push_back(testing::grant_for(temp / "h", true));
  }
  FileResult<FileJson> move(const std::string& from, const std::string& to, bool overwrite = false) {
    return files_move(trash, grants, MoveInput{from, to, overwrite}, none);
  }
  // The token is inserted as raw JSON: the default gives null, and a real token has to be passed
  // with its quotes.
  std::string moved(const std::string& from, const std::string& to, const std::string& token = "null") {
    return R"({"destinationPath":")" + to + R"(","sourcePath":")" + from + R"(","undoToken":)" + token + "}";
  }
};

TEST_F(Move, Outcomes) {
  struct Case {
    const char* name;
    std::string from, to;
    bool overwrite;
    std::string expected;
  };
  // The rows run in order on one tree. The first renames a.txt to c.txt and the third moves it
  // back, so the later rows find a.txt again. That third row asks for overwrite with nothing to
  // replace, so its token is null. A granted root as destination gives ALREADY_EXISTS without
  // overwrite, and is refused as a root only with it.
  const std::vector<Case> cases = {
      {"rename in its folder", canon("g/a.txt"), canon("g/c.txt"), false, moved(canon("g/a.txt"), canon("g/c.txt"))},
      {"a folder into another grant", canon("g/folder"), canon("h/folder"), false,
       moved(canon("g/folder"), canon("h/folder"))},
      {"overwrite with nothing there", canon("g/c.txt"), canon("g/a.txt"), true,
       moved(canon("g/c.txt"), canon("g/a.txt"))},
      {"a granted root", canon("g"), canon("h/g"), false, "ROOT_MUTATION_DENIED: A granted root cannot be moved."},
      {"onto a granted root", canon("g/a.txt"), canon("h"), true, "ROOT_MUTATION_DENIED: A granted root cannot be replaced."},
      {"onto a granted root without overwrite", canon("g/a.txt"), canon("h"), false,
       "ALREADY_EXISTS: The destination already exists."},
      {"into a read-only grant", canon("g/a.txt"), canon("ro/a.txt"), false,
       "GRANT_READ_ONLY: The matching folder grant is read-only."},
      {"missing source", canon("g/none"), canon("g/n2"), false, "NOT_FOUND: The source does not exist."},
      {"missing destination parent", canon("g/a.txt"), canon("g/no/a.txt"), false,
       "PARENT_NOT_FOUND: The destination parent does not exist."},
      {"existing destination", canon("g/a.txt"), canon("g/b.txt"), false,
       "ALREADY_EXISTS: The destination already exists."},
      {"the same path", canon("g/a.txt"), canon("g/a.txt"), false, "ALREADY_EXISTS: The destination already exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(move(c.from, c.to, c.overwrite)), c.expected);
  }
  EXPECT_EQ(read_all(temp / "h/folder/inner/x"), "x");
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(read_all(temp / "g/b.txt"), "b");
  // No row replaced anything, so the trash must be empty.
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

TEST_F(Move, OverwriteTrashesTheDestinationAndItsUndoWaitsForThePath) {
  auto result = move(canon("g/a.txt"), canon("g/b.txt"), true);
  ASSERT_TRUE(result) << outcome(result);
  std::string token = (*result)["undoToken"];
  EXPECT_EQ(outcome(result), moved(canon("g/a.txt"), canon("g/b.txt"), "\"" + token + "\""));
  EXPECT_EQ(read_all(temp / "g/b.txt"), "a");
  EXPECT_EQ(read_all(token_dir(token) / "b.txt"), "b");
  // The path of the old b.txt is now taken by the moved file, so undo refuses rather than replace
  // it.
  EXPECT_EQ(outcome(undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  // Frees the path. The undo that follows uses the same token, which shows that the refused
  // attempt did not use it up.
  ASSERT_TRUE(move(canon("g/b.txt"), canon("g/a.txt")));
  EXPECT_TRUE(undo(token));
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(read_all(temp / "g/b.txt"), "b");
}

TEST_F(Move, TheSamePathWithOverwriteComesBack) {
  // Source and replaced item are the same file here. The move fails, and the file must be back at
  // its path with nothing left in the trash. Without overwrite the same call answers
  // ALREADY_EXISTS, as in the table above.
  EXPECT_EQ(outcome(move(canon("g/a.txt"), canon("g/a.txt"), true)), "FILE_IO_ERROR: Could not move the item.");
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

TEST_F(Move, AcrossFileSystemsFailsAndPutsTheReplacedItemBack) {
  use_cross_device();
  EXPECT_EQ(outcome(move(canon("g/a.txt"), canon("h/a.txt"))), "FILE_IO_ERROR: Could not move the item.");
  // The second move has something to replace, so its failure also has to bring "old b" back from
  // the trash.
  write_file(temp / "h/b.txt", "old b");
  EXPECT_EQ(outcome(move(canon("g/b.txt"), canon("h/b.txt"), true)), "FILE_IO_ERROR: Could not move the item.");
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(read_all(temp / "g/b.txt"), "b");
  EXPECT_EQ(read_all(temp / "h/b.txt"), "old b");
  // Only b.txt may be listed: the first failed move must not leave an a.txt, or part of one, in
  // the destination.
  EXPECT_EQ(names_in(temp / "h"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

// A folder that holds another grant's folder may not be moved, replaced or deleted: the inner
// grant, read-only here, would be carried out from under its own rules.
TEST_F(Move, AFolderHoldingAnotherGrantStaysPut) {
  dir("g/p/inner/ro-grant");
  write_file(temp / "g/p/inner/ro-grant/kept.txt", "k");
  grants.push_back(testing::grant_for(temp / "g/p/inner/ro-grant", false));
  // The inner grant reached by a link: the folder it names is the same.
  fs::create_directory_symlink(temp / "g/p/inner/ro-grant", temp / "g/p-link");
  const std::string refused = "ROOT_MUTATION_DENIED: A granted folder is inside this item.";
  struct Case {
    const char* name;
    // A function, not a finished result, so that each operation runs at its turn in the loop and
    // not while the table is built. It also lets moves and deletes share the table.
    std::function<FileResult<FileJson>()> run;
    std::string expected;
  };
  // g/p/inner holds the granted folder directly and g/p is one level higher; both are refused, so
  // the check looks deeper than direct children. Moving g/folder into g/p is allowed, because that
  // leaves the inner grant where it is.
  const std::vector<Case> cases = {
      {"move its parent", [&] { return move(canon("g/p"), canon("g/q")); }, refused},
      {"move a folder above it", [&] { return move(canon("g/p/inner"), canon("h/inner")); }, refused},
      {"replace its parent", [&] { return move(canon("g/a.txt"), canon("g/p"), true); }, refused},
      {"delete its parent", [&] { return remove(canon("g/p"), true); }, refused},
      {"delete a folder above it", [&] { return remove(canon("g/p/inner"), true); }, refused},
      // A link to it is only a link: it goes, the folder stays.
      {"move a link to it", [&] { return move(canon("g/p-link"), canon("h/p-link")); },
       moved(canon("g/p-link"), canon("h/p-link"))},
      {"a folder beside it", [&] { return move(canon("g/folder"), canon("g/p/folder")); },
       moved(canon("g/folder"), canon("g/p/folder"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.run()), c.expected);
  }
  EXPECT_EQ(read_all(temp / "g/p/inner/ro-grant/kept.txt"), "k");
  // The refused replacement must leave its source in place as well.
  EXPECT_EQ(read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(names_in(trash.trash_dir), std::vector<std::string>{});
}

TEST_F(Move, ALinkMovesAsItself) {
  fs::create_symlink(temp / "g/folder", temp / "g/link");
  ASSERT_TRUE(move(canon("g/link"), canon("h/link")));
  // The link still names the same target after the move, so it was not followed.
  EXPECT_EQ(fs::read_symlink(temp / "h/link"), temp / "g/folder");
  // symlink_status does not follow links, so this holds only if the target is still a real folder
  // at its old path.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp / "g/folder")));
}

}  // namespace
}  // namespace zorvi::files

namespace zorvi::files {
namespace {

// Uses the trash fixture without the extra grant and files of Move; the test makes the files it
// needs.
class MoveFailures : public testing::TrashTree {};

TEST_F(MoveFailures, AnOverwriteWhoseTrashCannotBeMadeChangesNothing) {
  testing::write_file(temp / "g/a.txt", "a");
  testing::write_file(temp / "g/b.txt", "b");
  testing::write_file(temp / "blocked", "");
  // "blocked" is a plain file, so no folder can be made below it. Unlike a permission bit, this
  // stops root too, so the failure does not depend on who runs the test.
  trash.trash_dir = temp / "blocked" / "app-file-trash";
  auto moved = files_move(trash, grants, MoveInput{canon("g/a.txt"), canon("g/b.txt"), true}, none);
  // The error comes from preparing the trash, before either file is touched: the replaced item
  // must have a place to go first.
  EXPECT_EQ(testing::outcome(moved), "FILE_IO_ERROR: Could not prepare the restorable trash.");
  EXPECT_EQ(testing::read_all(temp / "g/a.txt"), "a");
  EXPECT_EQ(testing::read_all(temp / "g/b.txt"), "b");
}

}  // namespace
}  // namespace zorvi::files
