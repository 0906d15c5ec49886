#include <gtest/gtest.h>

#include <regex>

#include "frontdata/inactive_store.h"

namespace zorvi::frontdata {
namespace {

TEST(InactiveStore, OpensUnderANewRandomFolderWithoutTouchingDisk) {
  auto a = open_inactive_store("/nonexistent/local");
  auto b = open_inactive_store("/nonexistent/local");
  EXPECT_EQ(a->root().parent_path(), std::filesystem::path("/nonexistent/local/inactive-memory"));
  EXPECT_TRUE(std::regex_match(a->root().filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(a->root(), b->root());
  EXPECT_EQ(a->generation()->load(), 0u);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/local"));
}

TEST(InactiveStore, OnlyTheMainWindowStartsANewGeneration) {
  auto store = open_inactive_store("/nonexistent/local");
  invalidate_main_spill_sessions(store, "launcher");
  invalidate_main_spill_sessions(store, "Main");
  EXPECT_EQ(store->generation()->load(), 0u);
  invalidate_main_spill_sessions(store, "main");
  EXPECT_EQ(store->generation()->load(), 1u);
}

}  // namespace
}  // namespace zorvi::frontdata
