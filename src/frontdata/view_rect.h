#pragma once
// A rectangle of the page in CSS pixels (device-independent pixels at zoom 1).
#include "platform/record_reader.h"

namespace zorvi::frontdata {

// Neither edge of a snapshot may reach past this many CSS pixels.
inline constexpr double kViewRectLimit = 16384;

struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Finite, starting inside the page's first quadrant, at least one pixel each way, and within
  // the limit.
  bool valid() const;

  static platform::ReadResult<ViewRect> read_json(const platform::OrderedJson& value);
};

}  // namespace zorvi::frontdata
