// Snapshots of a real WebKitGTK page on the virtual desktop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "backend_fixture.h"
#include "base/async.h"
#include "frontdata/snapshot_crop.h"
#include "frontdata/snapshot_png.h"
#include "frontdata/view_snapshot.h"
#include "support/run_to_end.h"

namespace zorvi::desktop_testing {
namespace {

using platform::Json;

using testsupport::run_to_end;

// Paints a known page in a real webview, takes snapshots of it and compares decoded pixels and
// reported geometry with what was painted. Both tests call paint() first; snapshot() then runs the
// whole path from a view rectangle through PNG to RGBA pixels. The backend and its "main" window
// are shared, so the page is painted once and the tests must leave it unchanged.
class DesktopSnapshot : public ::testing::Test {
 protected:
  Backend& backend = Backend::get();

  // The main page, white, with a red block at (40, 30), 120 × 80 CSS pixels.
  void paint() {
    if (backend.app().get_window("main")) return;
    platform::WindowSpec window_spec;
    window_spec.label = "main";
    window_spec.title = "zorvi test snapshot";
    window_spec.width = 400;
    window_spec.height = 300;
    window_spec.visible = true;
    ASSERT_TRUE(backend.open(window_spec));
    // The script lets two animation frames pass before it reports, so that a snapshot is not taken
    // ahead of the frame that shows the block.
    backend.run("main", R"JS(
      document.documentElement.style.background = '#ffffff';
      document.body.innerHTML = '';
      document.body.style.margin = '0';
      document.body.style.background = '#ffffff';
      const block = document.createElement('div');
      block.style.cssText = 'position:fixed;left:40px;top:30px;width:120px;height:80px;background:#ff0000';
      document.body.appendChild(block);
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      __report({ painted: true, ratio: window.devicePixelRatio });
    )JS");
    // An error in the script also ends the wait, so the test fails at once with its text instead
    // of running into the timeout.
    auto painted = backend.report("main", [](const Json& j) { return j.contains("painted") || j.contains("uncaught"); });
    ASSERT_TRUE(painted);
    ASSERT_FALSE(painted->contains("uncaught")) << *painted;
  }

  frontdata::RgbaImage snapshot(frontdata::ViewRect rect) {
    auto png = run_to_end(frontdata::take_view_snapshot(backend.app(), "main", rect));
    // ASSERT cannot be used in a function that returns a value. A failure yields an empty image
    // instead, whose zero width stops the caller before it reads a pixel.
    EXPECT_TRUE(png) << png.error();
    if (!png) return {};
    auto image = frontdata::decode_png(*png, frontdata::kSnapshotMaxDecodeAlloc);
    EXPECT_TRUE(image) << image.error();
    return image ? std::move(*image) : frontdata::RgbaImage{};
  }
};

bool is(const std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return p[0] == r && p[1] == g && p[2] == b && p[3] == 0xFF;
}

TEST_F(DesktopSnapshot, ARegionOfThePageHasThePixelsThePagePainted) {
  // A failed ASSERT inside paint() only leaves paint(); this wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(paint());
  // Covers x 50 to 110 and y 40 to 80, wholly inside the block's 40 to 160 and 30 to 110, so all
  // 2400 pixels must be red.
  auto inside = snapshot({50, 40, 60, 40});
  ASSERT_EQ(inside.width, 60u);
  ASSERT_EQ(inside.height, 40u);
  int red = 0;
  for (std::uint32_t y = 0; y < inside.height; ++y)
    for (std::uint32_t x = 0; x < inside.width; ++x) red += is(inside.pixel(x, y), 0xFF, 0, 0);
  EXPECT_EQ(red, 60 * 40);

  // Across the block's top-left corner: white above and left of it, red inside.
  auto corner = snapshot({20, 10, 40, 40});
  ASSERT_EQ(corner.width, 40u);
  ASSERT_EQ(corner.height, 40u);
  // The block starts at (40 - 20, 30 - 10) = (20, 20) in this image. Pixel (20, 20) is therefore
  // the first red one, and column 19 and row 19 are still white, which would expose a shift by
  // one.
  EXPECT_TRUE(is(corner.pixel(5, 5), 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(is(corner.pixel(30, 5), 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(is(corner.pixel(5, 30), 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(is(corner.pixel(20, 20), 0xFF, 0, 0));
  EXPECT_TRUE(is(corner.pixel(39, 39), 0xFF, 0, 0));
  EXPECT_TRUE(is(corner.pixel(19, 25), 0xFF, 0xFF, 0xFF));
  EXPECT_TRUE(is(corner.pixel(25, 19), 0xFF, 0xFF, 0xFF));
}

TEST_F(DesktopSnapshot, TheViewReportsItsGeometry) {
  ASSERT_NO_FATAL_FAILURE(paint());
  auto window = backend.app().get_window("main");
  std::promise<std::expected<platform::SnapshotImage, platform::SnapshotError>> captured;
  auto outcome = captured.get_future();
  ASSERT_TRUE(window->with_webview([&captured](platform::Webview& view) {
    view.capture_snapshot([&captured](auto result) { captured.set_value(std::move(result)); });
  }));
  // The result arrives through a callback, so the wait is bounded: a capture that never answers
  // fails here instead of hanging in get().
  ASSERT_EQ(outcome.wait_for(kSoon), std::future_status::ready);
  auto image = outcome.get();
  ASSERT_TRUE(image) << image.error().message;
  // With scale and zoom both 1, the 400 × 300 view must give exactly as many image pixels.
  EXPECT_EQ(image->scale, 1);
  EXPECT_EQ(image->zoom, 1);
  EXPECT_EQ(image->bounds_width, 400);
  auto decoded = frontdata::decode_png(image->png, frontdata::kSnapshotMaxDecodeAlloc);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 400u);
  EXPECT_EQ(decoded->height, 300u);

  // Outside the view by more than the tolerance.
  auto beyond = run_to_end(frontdata::take_view_snapshot(backend.app(), "main", {390, 0, 20, 10}));
  // The area ends at 390 + 20 = 410, 10 past the view's width of 400, and is refused rather than
  // cut to fit.
  EXPECT_EQ(beyond.error(), "snapshot area does not match the view");
}

}  // namespace
}  // namespace zorvi::desktop_testing
