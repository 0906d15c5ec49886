#include <gtest/gtest.h>

#include <fstream>

#include "files/file_access_state.h"

namespace zorvi::files {
namespace {

TEST(FileAccessState, LoadingCreatesNothingAndPointsTheTrashIntoTheFolder) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("fa-" + std::to_string(::getpid()));
  auto state = load_file_access_state(dir);
  EXPECT_EQ(state->trash_dir(), dir / "app-file-trash");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(FileAccessState, CancellingWatchesSignalsEachAndEmptiesTheRegistry) {
  FileAccessState state({}, "/tmp/trash");
  int cancelled = 0;
  state.watches().emplace("w1", DirectoryWatch{[&] { ++cancelled; }});
  state.watches().emplace("w2", DirectoryWatch{[&] { ++cancelled; }});
  cancel_all_file_watches(state);
  EXPECT_EQ(cancelled, 2);
  EXPECT_TRUE(state.watches().empty());
}

TEST(FileAccessState, ReleasingAWindowDropsOnlyItsExportsAndTheirFiles) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("fa-release-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto mine = dir / "mine.part";
  auto other = dir / "other.part";
  std::ofstream(mine) << "x";
  std::ofstream(other) << "y";

  FileAccessState state({}, dir / "trash");
  state.exports().emplace("e1", PendingExport{"main", 0, mine});
  state.exports().emplace("e2", PendingExport{"launcher", 0, other});
  release_window_file_state(state, "main").get();
  EXPECT_EQ(state.export_generations().at("main"), 1u);
  ASSERT_EQ(state.exports().size(), 1u);
  EXPECT_EQ(state.exports().begin()->first, "e2");
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));

  release_window_file_state(state, "main").get();
  EXPECT_EQ(state.export_generations().at("main"), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvi::files
