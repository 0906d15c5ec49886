/*
 * Checks how a rectangle in CSS pixels becomes a region of a captured PNG, and which rectangles
 * and images are refused. Most crops are taken from pattern images, whose pixels name their own
 * position, so the decoded result itself tells where it was cut. crop_of() does that round trip of
 * encoding, cropping and decoding for the two table tests. The remaining tests compare raw pixels
 * and feed in damaged or oversized files.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <limits>

#include "frontdata/snapshot_crop.h"
#include "pattern.h"

namespace zorvi::frontdata {
namespace {

using testing::pattern_png;
using testing::position_of;

// A region in image pixels, not in CSS pixels.
struct Crop {
  std::uint32_t left, top, width, height;
};

// Crops `rect` out of a pattern image and reads back where the crop came from.
std::expected<Crop, std::string> crop_of(std::uint32_t image_width, std::uint32_t image_height, ViewRect rect,
                                         CaptureGeometry geometry) {
  auto png = pattern_png(image_width, image_height);
  auto cropped = crop_snapshot(png, rect, geometry);
  if (!cropped) return std::unexpected(cropped.error());
  auto image = decode_png(*cropped, kSnapshotMaxDecodeAlloc);
  if (!image) return std::unexpected("the crop is no PNG: " + image.error());
  // Only the two corner pixels are read: the first gives the origin, the last the far edge.
  auto [left, top] = position_of(*image, 0, 0);
  auto [right, bottom] = position_of(*image, image->width - 1, image->height - 1);
  // If the crop had been scaled, the distance between the corners would not match its size. With
  // left 15 and right 164, the width must be 150.
  EXPECT_EQ(right - left + 1, image->width);
  EXPECT_EQ(bottom - top + 1, image->height);
  return Crop{left, top, image->width, image->height};
}

// The factor is scale × zoom × image width / bounds width, the geometry's three values in that
// order; an unknown value drops out as 1. An image 1000 wide with bounds of 500 gives 2, so {10,
// 20, 100, 50} becomes {20, 40, 200, 100}.
TEST(SnapshotCrop, MapsCssPixelsOntoImagePixels) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Position and size are rounded separately. At 1.5, a left of 1 becomes 2 and a width of 3
  // becomes 5, although the right edge, 4 × 1.5 = 6, would leave only 4. At 100 / 400 = 0.25, a
  // width of 1 rounds to 0 and is raised to 1. An overhang of up to 4 pixels or 2 % of the image,
  // whichever is more, is cut off: 90 + 14 = 104 leaves a width of 10.
  struct Case {
    const char* name;
    std::uint32_t image_width, image_height;
    ViewRect rect;
    CaptureGeometry geometry;
    Crop expected;
  } cases[] = {
      {"scale 1.5, image as wide as the bounds", 600, 450, {10, 20, 100, 50}, {1.5, 1, 600}, {15, 30, 150, 75}},
      {"bounds half the image: m = 2", 1000, 600, {10, 20, 100, 50}, {1, 1, 500}, {20, 40, 200, 100}},
      {"zoom counts like scale", 500, 500, {8, 4, 40, 20}, {1, 1.25, 500}, {10, 5, 50, 25}},
      {"halves round away from zero", 100, 100, {1, 3, 3, 1}, {1.5, 1, 0}, {2, 5, 5, 2}},
      {"unknown scale and zoom count as 1", 100, 100, {10, 10, 5, 5}, {0, -2, 0}, {10, 10, 5, 5}},
      {"scale and zoom that are not numbers count as 1", 100, 100, {10, 10, 5, 5}, {nan, inf, nan}, {10, 10, 5, 5}},
      {"bounds below 1 are unknown", 100, 100, {10, 10, 5, 5}, {2, 1, 0.5}, {20, 20, 10, 10}},
      {"infinite bounds are unknown", 100, 100, {10, 10, 5, 5}, {2, 1, inf}, {20, 20, 10, 10}},
      {"a factor of exactly 8", 200, 200, {1, 1, 2, 2}, {4, 2, 0}, {8, 8, 16, 16}},
      {"within 4 pixels past the right edge: clamped", 100, 100, {90, 0, 14, 10}, {1, 1, 100}, {90, 0, 10, 10}},
      {"within 4 pixels past the bottom edge: clamped", 100, 100, {0, 95, 10, 9}, {1, 1, 100}, {0, 95, 10, 5}},
      {"within 2 % past a large image's edge", 1000, 300, {990, 0, 30, 1}, {1, 1, 1000}, {990, 0, 10, 1}},
      {"the last pixel column", 100, 100, {99.4, 0, 1, 1}, {1, 1, 100}, {99, 0, 1, 1}},
      {"a crop is never narrower than a pixel", 100, 100, {10, 10, 1, 1}, {1, 1, 400}, {3, 3, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crop = crop_of(c.image_width, c.image_height, c.rect, c.geometry);
    ASSERT_TRUE(crop) << crop.error();
    EXPECT_EQ(crop->left, c.expected.left);
    EXPECT_EQ(crop->top, c.expected.top);
    EXPECT_EQ(crop->width, c.expected.width);
    EXPECT_EQ(crop->height, c.expected.height);
  }
}

// The tolerance covers the far edge only. A start at 100 in an image 100 wide is refused although
// it ends just 1 pixel outside, and 99.5 rounds to that same start.
TEST(SnapshotCrop, RefusesRectanglesTheViewCannotHold) {
  // These cases lie just beyond the accepted ones: 90 + 15 is 5 pixels over, 990 + 30.5 rounds to
  // 1021 where 1020 still passes, and the factors 4 × 2.5 and 100 / 10 are both 10, above the
  // limit of 8.
  struct Case {
    const char* name;
    std::uint32_t image_width, image_height;
    ViewRect rect;
    CaptureGeometry geometry;
  } cases[] = {
      {"5 pixels past the right edge of a small image", 100, 100, {90, 0, 15, 10}, {1, 1, 100}},
      {"5 pixels past the bottom edge", 100, 100, {0, 95, 10, 10}, {1, 1, 100}},
      {"just over 2 % past a large image", 1000, 300, {990, 0, 30.5, 1}, {1, 1, 1000}},
      {"starting at the right edge", 100, 100, {100, 0, 1, 1}, {1, 1, 100}},
      {"starting at the bottom edge", 100, 100, {0, 100, 1, 1}, {1, 1, 100}},
      {"starting where rounding reaches the edge", 100, 100, {99.5, 0, 1, 1}, {1, 1, 100}},
      {"a factor above 8", 400, 400, {1, 1, 2, 2}, {4, 2.5, 0}},
      {"a factor above 8 from the bounds", 100, 100, {1, 1, 2, 2}, {1, 1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crop = crop_of(c.image_width, c.image_height, c.rect, c.geometry);
    ASSERT_FALSE(crop);
    // The exact text also tells this refusal from crop_of()'s own error for a crop that cannot be
    // decoded.
    EXPECT_EQ(crop.error(), "snapshot area does not match the view");
  }
}

TEST(SnapshotCrop, KeepsThePixelsOfTheRegion) {
  auto source = testing::pattern_image(64, 48);
  // The index is the alpha byte of pixel (20, 10), which becomes the top left pixel of the crop
  // below.
  source.pixels[(10 * 64 + 20) * 4 + 3] = 0x40;  // a translucent pixel keeps its alpha
  auto png = encode_png_region(source, 0, 0, 64, 48).value();
  auto cropped = crop_snapshot(png, {20, 10, 8, 4}, {1, 1, 64});
  ASSERT_TRUE(cropped) << cropped.error();
  auto image = decode_png(*cropped, kSnapshotMaxDecodeAlloc).value();
  ASSERT_EQ(image.width, 8u);
  ASSERT_EQ(image.height, 4u);
  // The bounds equal the image width, so the factor is 1 and each crop pixel must match the source
  // pixel 20 to the right and 10 down, all four bytes included.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(0, std::memcmp(image.pixel(x, y), source.pixel(20 + x, 10 + y), 4)) << x << "," << y;
}

// A PNG that only announces its size: signature, header and the start of pixel data that never
// comes.
std::vector<std::uint8_t> header_only_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // libpng hands back the pointer given to png_set_write_fn, here the output vector, so the
        // file is built in memory.
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  // A chunk of length 1 with its type, one data byte and four bytes in the checksum's place.
  // libpng reads the header information up to the first IDAT, so a reader gets as far as knowing
  // the image size.
  const std::uint8_t idat[] = {0, 0, 0, 1, 'I', 'D', 'A', 'T', 'x', 0, 0, 0, 0};
  out.insert(out.end(), std::begin(idat), std::end(idat));
  return out;
}

// Whatever the cause, the error starts with the same prefix and adds a detail after it.
TEST(SnapshotCrop, UnreadableImages) {
  const std::string prefix = "snapshot image could not be read: ";
  auto whole = pattern_png(20, 20);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
      {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))},
      {"only the signature", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8)},
      // 12,000 × 12,000 RGBA needs 576,000,000 bytes, more than the 512 MiB a decode may use.
      {"too large to decode", header_only_png(12000, 12000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crop = crop_snapshot(c.bytes, {0, 0, 1, 1}, {});
    ASSERT_FALSE(crop);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // error begins with the prefix.
    EXPECT_EQ(crop.error().rfind(prefix, 0), 0u) << crop.error();
    EXPECT_GT(crop.error().size(), prefix.size());
  }
  // The message must name the limit in bytes: 512 × 1024 × 1024 = 536870912.
  auto huge = crop_snapshot(header_only_png(12000, 12000), {0, 0, 1, 1}, {});
  EXPECT_NE(huge.error().find("536870912"), std::string::npos) << huge.error();
}

}  // namespace
}  // namespace zorvi::frontdata
