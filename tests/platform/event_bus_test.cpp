#include <gtest/gtest.h>

#include "platform/event_bus.h"

namespace zorvi::platform {
namespace {

struct Delivery {
  std::string label, name;
  std::vector<std::uint64_t> ids;
};

class EventBusTest : public ::testing::Test {
 protected:
  EventBus bus{[this](const std::string& label, std::string_view name, const Json&, const std::vector<std::uint64_t>& ids) {
    delivered.push_back({label, std::string(name), ids});
  }};
  std::vector<Delivery> delivered;
};

TEST_F(EventBusTest, TargetedEventsReachOnlyThatLabel) {
  auto on_main = bus.listen_page("main", "pong");
  bus.listen_page("launcher", "pong");
  bus.emit(EventTarget::to("main"), "pong", nullptr);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "main");
  EXPECT_EQ(delivered[0].ids, std::vector<std::uint64_t>{on_main});

  delivered.clear();
  bus.emit(EventTarget::all(), "pong", nullptr);
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(EventBusTest, ListenersRegisteredLaterMissEarlierEventsAndForgottenPagesHearNothing) {
  bus.emit(EventTarget::all(), "late", nullptr);
  bus.listen_page("main", "late");
  EXPECT_TRUE(delivered.empty());
  bus.forget_page("main");
  bus.emit(EventTarget::all(), "late", nullptr);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(EventBusTest, UnlistenOnlyRemovesTheCallingPagesOwnListener) {
  auto id = bus.listen_page("main", "x");
  bus.unlisten_page("launcher", id);
  bus.emit(EventTarget::all(), "x", nullptr);
  EXPECT_EQ(delivered.size(), 1u);
  bus.unlisten_page("main", id);
  delivered.clear();
  bus.emit(EventTarget::all(), "x", nullptr);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(EventBusTest, NativeHandlersMayEmitInTurn) {
  int second = 0;
  bus.listen_native("first", [&](const Json&) { bus.emit(EventTarget::all(), "second", nullptr); });
  bus.listen_native("second", [&](const Json&) { ++second; });
  bus.emit(EventTarget::all(), "first", nullptr);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace zorvi::platform
