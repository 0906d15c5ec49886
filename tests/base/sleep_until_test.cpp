// Sleeping until a time read from an injected clock.
#include <gtest/gtest.h>

#include "base/co.h"
#include <thread>

#include "co_test_util.h"

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using testing::Outcome;

TEST(CoSleepUntil, TheDeadlineStaysPutWhenTheClockMovesFirst) {
  Loop loop;
  ManualClock clock(ManualClock::SleepMode::Block);
  auto deadline = clock.steady_now() + 2s;
  Outcome pending;
  loop.spawn(sleep_until(deadline, clock), &pending);
  loop.drain();
  clock.advance(1999ms);
  loop.drain();
  EXPECT_FALSE(pending.finished);
  clock.advance(1ms);
  loop.drain();
  EXPECT_TRUE(pending.finished);

  // Read before the clock moved past it: over at once, where a sleep of the rest would not be.
  auto passed = clock.steady_now() + 1s;
  clock.advance(1s);
  Outcome late;
  loop.spawn(sleep_until(passed, clock), &late);
  loop.drain();
  EXPECT_TRUE(late.finished);
  EXPECT_EQ(clock.waiters(), 0u);

  Outcome real;
  loop.spawn(sleep_until(SystemClock::instance().steady_now() + 1ms, SystemClock::instance()), &real);
  for (int i = 0; i < 5000 && !real.finished; ++i) {
    loop.drain();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(real.finished);
  EXPECT_FALSE(real.aborted);
}

}  // namespace
}  // namespace zorvi::base
