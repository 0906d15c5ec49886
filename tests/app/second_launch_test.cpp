// A second launch while the client runs: it hands over and ends, and never becomes a second
// instance, even when its arguments cannot be handed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless_process.h"

namespace zorvi::testing {
namespace {

TEST(SecondLaunch, ArgumentsTheRunningClientCannotTakeEndTheSecondProcessWithAnError) {
  XdgHome home;
  HeadlessProcess primary(home);
  ASSERT_TRUE(primary.request(Json{{"windows", true}}));

  std::vector<std::string> links(10, "zorvi://app/" + std::string(120 * 1024, 'a'));
  RunResult oversized = run_client(home, links);
  EXPECT_NE(oversized.code, 0);
  EXPECT_NE(oversized.err.find("not starting a second instance"), std::string::npos) << oversized.err.substr(0, 400);
  EXPECT_EQ(oversized.out.find("\"event\""), std::string::npos);

  // The primary is unharmed and still takes an ordinary second launch.
  RunResult ordinary = run_client(home, {"zorvi://app/apps/x"});
  EXPECT_EQ(ordinary.code, 0) << ordinary.err;
  EXPECT_TRUE(primary.wait_for([](const Json& line) { return line.value("event", "") == "open-app"; }));
}

}  // namespace
}  // namespace zorvi::testing
