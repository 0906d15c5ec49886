/*
 * Checks the store's folder name, its generation counter and its lock without any real storage.
 * The stores are given paths under a folder that does not exist, and only the counter and the
 * lock's broken mark change.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "frontdata/inactive_store.h"

namespace zorvi::frontdata {
namespace {

TEST(InactiveStore, OpensUnderANewRandomFolderWithoutTouchingDisk) {
  auto a = open_inactive_store("/nonexistent/local");
  auto b = open_inactive_store("/nonexistent/local");
  EXPECT_EQ(a->root_dir().parent_path(), std::filesystem::path("/nonexistent/local/inactive-memory"));
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a->root_dir().filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(a->root_dir(), b->root_dir());
  EXPECT_EQ(a->current_generation(), 0u);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/local"));
}

TEST(InactiveStore, OnlyTheMainWindowStartsANewGeneration) {
  auto store = open_inactive_store("/nonexistent/local");
  // Near misses in case, length and trailing space show that the label is compared exactly.
  for (const char* label : {"launcher", "Main", "main ", "reminder-0", "", "mai"}) {
    SCOPED_TRACE(label);
    invalidate_main_spill_sessions(*store, label);
    EXPECT_EQ(store->current_generation(), 0u);
  }
  invalidate_main_spill_sessions(*store, "main");
  invalidate_main_spill_sessions(*store, "main");
  EXPECT_EQ(store->current_generation(), 2u);
}

TEST(InactiveStore, LockStaysBrokenOnceAHolderFailed) {
  InactiveStore store("/nonexistent/local/inactive-memory/x");
  { EXPECT_FALSE(store.lock().broken()); }
  EXPECT_FALSE(store.lock().broken());  // released normally: still sound
  EXPECT_THROW(
      {
        auto guard = store.lock();
        throw std::runtime_error("failed while holding the lock");
      },
      std::runtime_error);
  // Asked twice, because taking and releasing the lock normally must not clear the mark.
  EXPECT_TRUE(store.lock().broken());
  EXPECT_TRUE(store.lock().broken());
}

TEST(InactiveStore, AHolderUnwindingFromAnEarlierFailureDoesNotBreakIt) {
  InactiveStore store("/nonexistent/local/inactive-memory/x");
  // Its destructor takes and releases the lock while an exception is already in flight. A guard
  // that merely asked whether one is in flight would mark the lock broken here; only an exception
  // that starts while the lock is held counts.
  struct LocksWhileUnwinding {
    InactiveStore& store;
    ~LocksWhileUnwinding() { (void)store.lock(); }
  };
  try {
    LocksWhileUnwinding during{store};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.lock().broken());
}

}  // namespace
}  // namespace zorvi::frontdata
