#include "base/json_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>

namespace zorvi::base {
namespace {

TEST(RepeatsTopLevelKey, OnlyTheListedKeysOfTheTopLevelObjectCount) {
  constexpr std::array<std::string_view, 2> kKeys = {"a", "b"};
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"b":{},"x":0,"b":null})", true},
      {R"({"x":1,"x":2})", false},                    // a key of no interest
      {R"({"n":{"a":1,"a":2}})", false},              // inside another member
      {R"({"n":[{"a":1},{"a":2}],"a":3})", false},  // one per object
      {R"([{"a":1,"a":2}])", false},                  // not an object at the top
      {R"("a")", false},
      {R"( {"a":1,"a":2} )", true},
      {R"({"a":1,"a":2)", std::nullopt},              // unfinished
      {R"({"a":1} {"a":2})", std::nullopt},           // two values
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(repeats_top_level_key(text, kKeys), expected);
  }
}

}  // namespace
}  // namespace zorvi::base
