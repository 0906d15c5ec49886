/*
 * Turns a rectangle in page units into whole image pixels and returns that part of a capture as a
 * new PNG. The capture is decoded first, because its real width helps to set the pixels-per-unit
 * factor. Both axes are then converted and checked with that one factor before the region is
 * encoded.
 */
#include "frontdata/snapshot_crop.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/strcat.h"
#include "frontdata/snapshot_png.h"

namespace zorvi::frontdata {

namespace {

double usable_or_one(double v) { return std::isfinite(v) && v > 0 ? v : 1.0; }

// Where one axis of the rectangle starts and how long it is, in image pixels; nothing when the
// rectangle starts at or past the image's edge or reaches beyond it by more than the tolerance.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

std::optional<Span> image_span(double start, double length, double m, std::uint32_t image_side) {
  const double side = image_side;
  const double first = std::round(m * start);  // half away from zero
  const double tolerance = std::max(0.02 * side, 4.0);
  // Negated comparisons, so that a NaN is refused too. With m = 2 and a side of 1000 the tolerance
  // is 20: start 400 and length 105 end at 1010, which passes, and the extent is then cut from 210
  // to 200.
  if (!(first < side) || !((start + length) * m <= side + tolerance)) return std::nullopt;
  const double begin = std::clamp(first, 0.0, side - 1);
  const double extent = std::clamp(std::round(length * m), 1.0, side - begin);
  return Span{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(extent)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> crop_snapshot(std::span<const std::uint8_t> png, const ViewRect& rect,
                                                                     const CaptureGeometry& geometry) {
  auto image = decode_png(png, kSnapshotMaxDecodeAlloc);
  if (!image) return std::unexpected(base::fmt(kSnapshotUnreadableImage, image.error()));

  const double e = usable_or_one(geometry.scale) * usable_or_one(geometry.zoom);
  const double b = geometry.bounds_width;
  // The capture's real width corrects the nominal factor: scale 2, zoom 1 and a view 1600 wide
  // give 2 for a capture 1600 wide, but 1 for one 800 wide.
  const double m = std::isfinite(b) && b >= 1 ? e * image->width / b : e;
  // Has to come before image_span, where a zero side would give std::clamp an upper bound below
  // its lower one.
  if (image->width == 0 || image->height == 0) return std::unexpected(std::string(kSnapshotEmpty));
  if (!std::isfinite(m) || !(m > 0) || m > kSnapshotMaxFactor) return std::unexpected(std::string(kSnapshotMismatch));

  auto across = image_span(rect.x, rect.width, m, image->width);
  auto down = image_span(rect.y, rect.height, m, image->height);
  if (!across || !down) return std::unexpected(std::string(kSnapshotMismatch));

  auto encoded = encode_png_region(*image, across->start, down->start, across->length, down->length);
  if (!encoded) return std::unexpected(base::fmt(kSnapshotEncodeFailed, encoded.error()));
  return std::move(*encoded);
}

}  // namespace zorvi::frontdata
