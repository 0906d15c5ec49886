/*
 * Checks how the event bus routes an emit to the page listeners and native handlers registered for
 * that name. The fixture's bus hands each delivery to a callback that records the page label,
 * event name and listener ids, so a test emits and then inspects that record at once. The last
 * test uses the callback form that receives a whole emit as one event, to look at grouping and at
 * the shared payload text.
 */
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
  // The callback may run only during a test body, because `delivered` is constructed after `bus`
  // and destroyed before it.
  EventBus bus{[this](const std::string& label, std::string_view name, const OrderedJson&, const std::vector<std::uint64_t>& ids) {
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

  // Cleared so that the two deliveries counted next, one for each page, come from the untargeted
  // emit alone.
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
  // The id is valid but belongs to "main", so this call must leave the listener in place.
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
  // The handler re-enters the bus while the outer emit is still running; holding a non-recursive
  // lock across handler calls would hang here.
  bus.listen_native("first", [&](const OrderedJson&) { bus.emit(EventTarget::all(), "second", nullptr); });
  bus.listen_native("second", [&](const OrderedJson&) { ++second; });
  bus.emit(EventTarget::all(), "first", nullptr);
  EXPECT_EQ(second, 1);
}

// An emit that reaches several pages is serialised once: every page is handed the same text, and
// text the caller already made is used as it is.
TEST(EventBusDelivery, OneEmitReachesEveryPageWithOneSerialisation) {
  std::vector<PageEvent> seen;
  std::vector<std::shared_ptr<const std::string>> texts;
  EventBus bus{[&](const PageEvent& event) {
    texts.push_back(event.payload_json);
    seen.push_back(event);
  }};
  // Four listeners on three pages: the two on "a" must share one page entry carrying both ids.
  auto a1 = bus.listen_page("a", "tick");
  auto a2 = bus.listen_page("a", "tick");
  auto b = bus.listen_page("b", "tick");
  auto c = bus.listen_page("c", "tick");
  bus.listen_page("d", "other");

  // The three bytes are U+2028 in UTF-8, which must come through unescaped.
  OrderedJson payload{{"n", 1}, {"text", "\xE2\x80\xA8"}};
  bus.emit(EventTarget::all(), "tick", payload);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].pages.size(), 3u);
  EXPECT_EQ(seen[0].pages[0].webview_label, "a");
  EXPECT_EQ(seen[0].pages[0].listener_ids, (std::vector<std::uint64_t>{a1, a2}));
  EXPECT_EQ(seen[0].pages[1].listener_ids, (std::vector<std::uint64_t>{b}));
  EXPECT_EQ(seen[0].pages[2].listener_ids, (std::vector<std::uint64_t>{c}));
  ASSERT_TRUE(texts[0]);
  EXPECT_EQ(*texts[0], "{\"n\":1,\"text\":\"\xE2\x80\xA8\"}");

  auto made = serialize_event_payload(payload);
  bus.emit(EventTarget::all(), "tick", payload, made);
  ASSERT_EQ(texts.size(), 2u);
  // Compares pointers, since equal text alone would not rule out a second serialisation.
  EXPECT_EQ(texts[1].get(), made.get());

  // Nobody listening: nothing is delivered (or serialised for delivery).
  bus.emit(EventTarget::to("d"), "tick", payload);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace zorvi::platform
