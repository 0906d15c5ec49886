/*
 * Follows a view snapshot from the rectangle a page asks for to the cropped PNG it gets back. The
 * early tests take the stages apart: rectangle validity, the one-time reply slot, and
 * read_capture's errors and size limit. SnapshotWait then joins slot and await_snapshot by hand,
 * and SnapshotCommand runs the whole command on a scripted headless window. The test image encodes
 * each pixel's position, so a crop can be located from its corner pixels alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>

#include "base/async.h"
#include "frontdata/snapshot_crop.h"
#include "frontdata/snapshot_png.h"
#include "frontdata/view_snapshot.h"
#include "frontdata_app.h"
#include "pattern.h"
#include "support/run_to_end.h"

namespace zorvi::frontdata {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::OrderedJson;
using testing::error_of;

using testsupport::run_to_end;

// A rectangle must start at zero or later, be at least 1 by 1, and end by 16384 on both axes:
// 15384 + 1000 just fits, 16000 + 500 does not. NaN needs care in the check, since ordering
// comparisons with it are false and a refusal written as x < 0 would let it through.
TEST(ViewRect, Validity) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ViewRect rect;
    bool valid;
  } cases[] = {
      {{0, 0, 1, 1}, true},
      {{15384, 0, 1000, 10}, true},
      {{0, 15384, 10, 1000}, true},
      {{0.5, 0.5, 1, 1}, true},
      {{-1, 0, 10, 10}, false},
      {{0, -0.001, 10, 10}, false},
      {{0, 0, 0.5, 10}, false},
      {{0, 0, 10, 0.99}, false},
      {{16000, 0, 500, 10}, false},
      {{0, 16000, 10, 500}, false},
      {{nan, 0, 10, 10}, false},
      {{0, 0, inf, 10}, false},
      {{0, 0, 10, -inf}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrderedJson::array({c.rect.x, c.rect.y, c.rect.width, c.rect.height}).dump());
    EXPECT_EQ(c.rect.valid(), c.valid);
  }
  auto from_array = ViewRect::read_json(OrderedJson::array({1, 2.5, 3, 4}));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->y, 2.5);
  EXPECT_EQ(from_array->height, 4);
  EXPECT_EQ(ViewRect::read_json(OrderedJson{{"x", 1}, {"y", 2}, {"width", 3}}).error(), "missing field `height`");
  EXPECT_FALSE(ViewRect::read_json(OrderedJson::array({1, 2, 3})));
  EXPECT_FALSE(ViewRect::read_json(OrderedJson::array({1, 2, 3, 4, 5})));
  EXPECT_FALSE(ViewRect::read_json(OrderedJson{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}));
}

TEST(SnapshotReplySlot, TheFirstDeliveryWinsAndDroppingItUnsentCloses) {
  auto [sender, receiver] = base::make_oneshot<CaptureOutcome>();
  auto slot = std::make_shared<SnapshotReplySlot>(std::move(sender));
  EXPECT_TRUE(slot->deliver(std::unexpected(std::string("first"))));
  EXPECT_FALSE(slot->deliver(std::unexpected(std::string("second"))));
  EXPECT_EQ(receiver.try_take()->error(), "first");

  auto [unsent, waiting] = base::make_oneshot<CaptureOutcome>();
  auto dropped = std::make_shared<SnapshotReplySlot>(std::move(unsent));
  // The channel closes when the last owner goes, not the first, so a forgotten copy of the pointer
  // would keep a waiter hanging until its time limit.
  auto copy = dropped;
  dropped.reset();
  EXPECT_EQ(waiting.try_take().error(), base::RecvError::Empty);  // a holder remains
  copy.reset();
  EXPECT_EQ(waiting.try_take().error(), base::RecvError::Closed);
}

TEST(SnapshotCapture, EngineFailuresInTheSystemsWords) {
  using platform::SnapshotFailure;
  struct Case {
    SnapshotFailure where;
    const char* expected;
  } cases[] = {
      {SnapshotFailure::Unavailable, "webview is not available: gone"},
      {SnapshotFailure::NotStarted, "snapshot could not start: gone"},
      {SnapshotFailure::Failed, "snapshot failed: gone"},
      {SnapshotFailure::Unreadable, "snapshot could not be read: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(read_capture(std::unexpected(platform::SnapshotError{c.where, "gone"})).error(), c.expected);
  }
  // The bytes are zeros and not a PNG, yet they pass: this stage checks the size in bytes and
  // leaves decoding for later. The limit itself is allowed.
  platform::SnapshotImage largest{Bytes(kSnapshotMaxCapture, 0), 1, 1, 10};
  EXPECT_TRUE(read_capture(std::move(largest)));
  platform::SnapshotImage too_large{Bytes(kSnapshotMaxCapture + 1, 0), 1, 1, 10};
  EXPECT_EQ(read_capture(std::move(too_large)).error(), "snapshot is too large");
}

// The wait, fed by hand through the slot.
class SnapshotWait : public ::testing::Test {
 protected:
  std::shared_ptr<SnapshotReplySlot> slot;
  base::OneShotReceiver<CaptureOutcome> receiver;
  SnapshotWait() {
    auto [s, r] = base::make_oneshot<CaptureOutcome>();
    slot = std::make_shared<SnapshotReplySlot>(std::move(s));
    receiver = std::move(r);
  }
  // Moves the receiver away, so a test can wait once. An outcome delivered beforehand is held in
  // the channel; the 15 seconds matter just when nothing arrives.
  std::expected<Bytes, std::string> wait(ViewRect rect = {0, 0, 10, 10}, std::chrono::nanoseconds limit = 15s) {
    return run_to_end(await_snapshot(std::move(receiver), rect, limit));
  }
};

TEST_F(SnapshotWait, CropsWhatArrives) {
  // With scale 2 and the image as wide as the view, both 40, the factor is 2: the rectangle at 1,
  // 2 sized 3 by 4 becomes pixels 2, 4 sized 6 by 8.
  slot->deliver(platform::SnapshotImage{testing::pattern_png(40, 30), 2, 1, 40});
  auto png = wait({1, 2, 3, 4});
  ASSERT_TRUE(png) << png.error();
  auto image = decode_png(*png, kSnapshotMaxDecodeAlloc).value();
  EXPECT_EQ(image.width, 6u);
  EXPECT_EQ(image.height, 8u);
  EXPECT_EQ(testing::position_of(image, 0, 0), std::make_pair(2u, 4u));
}

TEST_F(SnapshotWait, OutcomesOtherThanAnImage) {
  slot->deliver(std::unexpected(std::string("snapshot failed: engine said no")));
  EXPECT_EQ(wait().error(), "snapshot failed: engine said no");
}

TEST_F(SnapshotWait, NoBytesIsEmpty) {
  slot->deliver(platform::SnapshotImage{{}, 1, 1, 10});
  EXPECT_EQ(wait().error(), "snapshot was empty");
}

TEST_F(SnapshotWait, BytesThatAreNoImage) {
  slot->deliver(platform::SnapshotImage{Bytes{1, 2, 3}, 1, 1, 10});
  EXPECT_EQ(wait().error().rfind("snapshot image could not be read: ", 0), 0u);
}

TEST_F(SnapshotWait, AbandonedWhenTheLastHolderLetsGo) {
  slot.reset();
  EXPECT_EQ(wait().error(), "snapshot was abandoned");
}

TEST_F(SnapshotWait, TimesOutAndDropsALateCapture) {
  // The fixture still holds the slot, so the channel is open and the wait ends by time, not as
  // abandoned. The receiver is gone afterwards, which is why the late delivery returns false.
  EXPECT_EQ(wait({0, 0, 10, 10}, 50ms).error(), "snapshot timed out");
  EXPECT_FALSE(slot->deliver(platform::SnapshotImage{testing::pattern_png(4, 4), 1, 1, 4}));
}

// The command on the headless backend, whose captures name each pixel's position.
class SnapshotCommand : public ::testing::Test {
 protected:
  testing::FrontdataApp app;

  platform::Reply snap(OrderedJson rect, std::string window = "main") {
    return app.call("capture_view_snapshot", OrderedJson{{"rect", std::move(rect)}}, {std::move(window)});
  }
  void script(OrderedJson snapshot) {
    app.control({{"id", 1}, {"script", {{"snapshot", std::move(snapshot)}}}});
  }
  // Where the reply's image came from, and its size.
  struct Crop {
    std::uint32_t left, top, width, height;
  };
  // Returns zeros when the reply has no image, so the comparisons in the caller fail instead of
  // the test crashing. The two corner pixels name their source positions; if those span as many
  // pixels as the crop, nothing was resized: left 15 and right 164 make a width of 150.
  Crop crop_of(const platform::Reply& reply) {
    EXPECT_TRUE(reply.ok) << error_of(reply);
    const auto* bytes = std::get_if<Bytes>(&reply.value);
    if (bytes == nullptr) return {};
    auto image = decode_png(*bytes, kSnapshotMaxDecodeAlloc);
    EXPECT_TRUE(image) << image.error();
    if (!image) return {};
    auto [left, top] = testing::position_of(*image, 0, 0);
    auto [right, bottom] = testing::position_of(*image, image->width - 1, image->height - 1);
    EXPECT_EQ(right - left + 1, image->width);
    EXPECT_EQ(bottom - top + 1, image->height);
    return {left, top, image->width, image->height};
  }
};

TEST_F(SnapshotCommand, CutsTheRectangleAtTheViewsScale) {
  script({{"scale", 1.5}});
  auto crop = crop_of(snap({{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}));
  EXPECT_EQ(crop.left, 15u);
  EXPECT_EQ(crop.top, 30u);
  EXPECT_EQ(crop.width, 150u);
  EXPECT_EQ(crop.height, 75u);

  // An image twice as wide as the view reports: two image pixels per CSS pixel.
  script({{"scale", 1}, {"bounds", 200}});
  // The image is 400 pixels wide and the view claims 200, so the numbers double: 10, 20, 100, 50
  // become 20, 40, 200, 100.
  crop = crop_of(snap(OrderedJson::array({10, 20, 100, 50})));
  EXPECT_EQ(crop.left, 20u);
  EXPECT_EQ(crop.top, 40u);
  EXPECT_EQ(crop.width, 200u);
  EXPECT_EQ(crop.height, 100u);

  // An engine that does not know its scale: 1, and the image is at the monitor's.
  script({{"scale", 0}, {"bounds", nullptr}});
  // The image is 400 by 300, so a rectangle from 390, 290 to 404, 304 runs over both edges and is
  // cut to the 10 by 10 that remain.
  crop = crop_of(snap({{"x", 390}, {"y", 290}, {"width", 14}, {"height", 14}}));
  EXPECT_EQ(crop.left, 390u);
  EXPECT_EQ(crop.top, 290u);
  EXPECT_EQ(crop.width, 10u);
  EXPECT_EQ(crop.height, 10u);
}

TEST_F(SnapshotCommand, RefusesWhatItCannotTake) {
  const OrderedJson good = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
  const OrderedJson bad = {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}};
  // This rectangle is bad too, so the window is checked before the area; the missing rect further
  // down shows that argument decoding comes before both.
  EXPECT_EQ(error_of(snap(bad, "launcher")), "view snapshots can only be taken in the main window");
  EXPECT_EQ(error_of(snap(good, "reminder-0")), "view snapshots can only be taken in the main window");
  EXPECT_EQ(error_of(app.call("capture_view_snapshot", OrderedJson::object(), {"launcher"})),
            "invalid args `rect` for command `capture_view_snapshot`: command capture_view_snapshot missing required key rect");
  for (const OrderedJson& rect : {bad, OrderedJson{{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 10}},
                                  OrderedJson{{"x", 16000}, {"y", 0}, {"width", 500}, {"height", 10}}}) {
    SCOPED_TRACE(rect.dump());
    EXPECT_EQ(error_of(snap(rect)), "snapshot area is not valid");
  }
  EXPECT_EQ(error_of(snap({{"x", 400}, {"y", 0}, {"width", 10}, {"height", 10}})), "snapshot area does not match the view");
  // The rectangle starts at the origin and can't miss the image, so here the refusal comes from
  // the scale and zoom themselves.
  script({{"scale", 4}, {"zoom", 2.5}});
  EXPECT_EQ(error_of(snap(good)), "snapshot area does not match the view");
  // The null takes back the zoom of 2.5, which would otherwise spoil the successful call at the
  // end. A plain text under fail means the Failed kind; the object form below picks another kind
  // through at.
  script({{"scale", 1}, {"zoom", nullptr}, {"fail", "the view is busy"}});
  EXPECT_EQ(error_of(snap(good)), "snapshot failed: the view is busy");
  script({{"fail", {{"at", "unavailable"}, {"message", "no view"}}}});
  EXPECT_EQ(error_of(snap(good)), "webview is not available: no view");
  EXPECT_TRUE(snap(good).ok);  // scripted failures are one-offs
}

TEST_F(SnapshotCommand, AbandonedCapturesAnswerAtOnce) {
  script({{"abandon", true}});
  EXPECT_EQ(error_of(snap({{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}})), "snapshot was abandoned");

  // A capture left waiting is let go with its window.
  script({{"no_answer", true}});
  testing::ReplyWaiter waiter;
  app.start(waiter, "capture_view_snapshot", OrderedJson{{"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  auto main = std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(app.app().get_window("main"));
  ASSERT_TRUE(main);
  // Destroying main has to wait until the capture is pending; otherwise the window could be gone
  // first and the reply would be the could-not-reach error checked at the end.
  ASSERT_TRUE(main->webview().wait_for_unanswered_captures(1));
  EXPECT_EQ(waiter.count(), 0);
  app.control({{"id", 2}, {"window_event", "destroyed"}, {"window", "main"}});
  EXPECT_EQ(error_of(waiter.wait()), "snapshot was abandoned");
  EXPECT_EQ(error_of(snap({{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}})),
            "snapshot could not reach the webview: no window labelled `main`");
}

TEST_F(SnapshotCommand, ACaptureThatNeverAnswersTimesOut) {
  script({{"no_answer", true}});
  // Goes to take_view_snapshot directly, since the command's arguments carry a rectangle but no
  // time limit.
  auto outcome = run_to_end(take_view_snapshot(app.app(), "main", {0, 0, 10, 10}, 100ms));
  EXPECT_EQ(outcome.error(), "snapshot timed out");
}

}  // namespace
}  // namespace zorvi::frontdata
