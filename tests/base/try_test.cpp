#include "base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "co_test_util.h"

namespace zorvi::base {
namespace {

using Result = std::expected<int, std::string>;

Result number(int n) { return n < 0 ? Result(std::unexpected("negative " + std::to_string(n))) : Result(n); }
std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}
// A value that can only be moved comes out whole.
std::expected<std::unique_ptr<int>, std::string> boxed(int n) { return std::make_unique<int>(n); }

std::expected<long, std::string> sum(int a, int b, bool allowed) {
  ZORVI_TRY(first, number(a));
  ZORVI_TRY(second, number(b));
  ZORVI_TRY(done, check(allowed));
  ZORVI_TRY(box, boxed(first + second));
  return *box;
}

Awaitable<std::expected<long, std::string>> co_sum(int a, int b, bool allowed) {
  ZORVI_CO_TRY(first, number(a));
  ZORVI_CO_TRY(second, number(b));
  ZORVI_CO_TRY(done, check(allowed));
  co_return first + second;
}

Awaitable<void> keep(int a, int b, bool allowed, std::optional<std::expected<long, std::string>>* into) {
  *into = co_await co_sum(a, b, allowed);
}

TEST(Try, PassesTheFirstFailureOnOrGivesTheValues) {
  struct Case {
    int a, b;
    bool allowed;
    std::expected<long, std::string> expected;
  };
  const Case cases[] = {
      {2, 3, true, 5},
      {-1, 3, true, std::unexpected("negative -1")},
      {2, -7, true, std::unexpected("negative -7")},
      {-1, -7, true, std::unexpected("negative -1")},
      {2, 3, false, std::unexpected("refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.allowed));
    EXPECT_EQ(sum(c.a, c.b, c.allowed), c.expected);
    testing::Loop loop;
    std::optional<std::expected<long, std::string>> got;
    loop.spawn(keep(c.a, c.b, c.allowed, &got));
    loop.drain();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
}  // namespace zorvi::base
