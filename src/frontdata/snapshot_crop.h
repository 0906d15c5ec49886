#pragma once
// Cuts a page rectangle out of a capture of the whole webview.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontdata/view_rect.h"

namespace zorvi::frontdata {

inline constexpr std::string_view kSnapshotUnreadableImage = "snapshot image could not be read: {}";
inline constexpr std::string_view kSnapshotEmpty = "snapshot was empty";
inline constexpr std::string_view kSnapshotMismatch = "snapshot area does not match the view";
inline constexpr std::string_view kSnapshotEncodeFailed = "snapshot could not be encoded: {}";

inline constexpr std::size_t kSnapshotMaxDecodeAlloc = 512u << 20;
// Image pixels per CSS pixel beyond this mean the view and the capture disagree.
inline constexpr double kSnapshotMaxFactor = 8;

// How the capture's pixels relate to the page: the view's device scale and zoom (0 or less, or
// not finite, when unknown: taken as 1) and the view's width in device pixels (below 1 when
// unknown).
struct CaptureGeometry {
  double scale = 0;
  double zoom = 0;
  double bounds_width = 0;
};

// The PNG of `rect` cut out of `png`, or the message the snapshot fails with. Blocks: runs on the
// blocking pool.
std::expected<std::vector<std::uint8_t>, std::string> crop_snapshot(std::span<const std::uint8_t> png, const ViewRect& rect,
                                                                     const CaptureGeometry& geometry);

}  // namespace zorvi::frontdata
