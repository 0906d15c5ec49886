#include "frontdata/view_rect.h"

#include <cmath>

namespace zorvi::frontdata {

bool ViewRect::valid() const {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return false;
  return x >= 0 && y >= 0 && width >= 1 && height >= 1 && x + width <= kViewRectLimit && y + height <= kViewRectLimit;
}

platform::ReadResult<ViewRect> ViewRect::read_json(const platform::OrderedJson& value) {
  static const auto reader = platform::RecordReader<ViewRect>("ViewRect")
                                 .field("x", &ViewRect::x)
                                 .field("y", &ViewRect::y)
                                 .field("width", &ViewRect::width)
                                 .field("height", &ViewRect::height);
  return reader.read(value);
}

}  // namespace zorvi::frontdata
