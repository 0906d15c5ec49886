/*
 * Loads the file access state from a data folder, then releases what one window holds in it. The
 * first test loads twice, before and after a grant store is written, so the second load shows what
 * is taken from the file. The second test registers an export for each of two windows, releases
 * one window, and looks at both the registry and the disk.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>

#include "file_fixture.h"
#include "files/file_access_state.h"

namespace zorvi::files {
namespace {

using testing::write_file;

using StateLoad = testing::FileTree;

TEST_F(StateLoad, ReadsTheStoreAndCreatesNothing) {
  auto data = temp / "cfg";
  auto state = load_file_access_state(data);
  EXPECT_EQ(state->trash_dir(), data / "app-file-trash");
  EXPECT_EQ(state->grant_store_path(), data / "app-file-grants.v1.json");
  EXPECT_TRUE(state->grants()->store.grants.empty());
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(state->command_permits().available(), 16u);

  dir("granted");
  write_file(data / "app-file-grants.v1.json",
             R"({"grants":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","path":")" + canon("granted") +
                 R"(","displayName":"x","createdAt":3}]})");
  state = load_file_access_state(data);
  ASSERT_EQ(state->grants()->store.grants.size(), 1u);
  // The stored name is "x", yet the loaded one is the folder's own name: it follows the path, not
  // the store.
  EXPECT_EQ(state->grants()->store.grants[0].display_name, "granted");
}

TEST(FileAccessState, ReleasingAWindowDropsOnlyItsExportsAndTheirFiles) {
  testsupport::TempDir dir;
  auto mine = dir / "mine.part";
  auto other = dir / "other.part";
  std::ofstream(mine) << "x";
  std::ofstream(other) << "y";

  auto state = load_file_access_state(dir / "cfg");
  auto& exports = *state->exports();
  auto export_of = [](const std::filesystem::path& temp) {
    return std::make_shared<FileExport>(UniqueFd(::open(temp.c_str(), O_WRONLY)), temp.parent_path() / "dest", temp);
  };
  auto e1 = exports.add("main", 0, export_of(mine));
  auto e2 = exports.add("launcher", 0, export_of(other));
  ASSERT_TRUE(e1 && *e1 && e2 && *e2);
  // Waits for the release to end, or the file checks below could run too early.
  release_window_file_state(*state, "main").get();
  EXPECT_EQ(*exports.generation("main"), 1u);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_FALSE(exports.find(**e1, "main"));
  EXPECT_TRUE(exports.find(**e2, "launcher"));
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));

  // A release with no exports left still raises the generation, here from 1 to 2.
  release_window_file_state(*state, "main").get();
  EXPECT_EQ(*exports.generation("main"), 2u);
}

}  // namespace
}  // namespace zorvi::files
