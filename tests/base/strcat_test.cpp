#include "base/strcat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zorvi::base {
namespace {

TEST(StrCat, JoinsMixedValues) {
  EXPECT_EQ(cat("a", 1, 'b', 2.5, true, std::string("s"), std::string_view("v")), "a1b2.5trues" "v");
  EXPECT_EQ(cat(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(cat(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(cat(static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(cat(0.1), "0.1");
}

TEST(StrCat, FillsPlaceholdersInOrder) {
  EXPECT_EQ(fmt("Command {} not found", "x"), "Command x not found");
  EXPECT_EQ(fmt("invalid args `{}` for command `{}`: {}", "id", "task_delete", "missing"),
            "invalid args `id` for command `task_delete`: missing");
  EXPECT_EQ(fmt("{} and {}", 1), "1 and {}");
  EXPECT_EQ(fmt("no slots", 1, 2), "no slots");
  EXPECT_EQ(fmt("{", 1), "{");
}

}  // namespace
}  // namespace zorvi::base
