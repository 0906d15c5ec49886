#pragma once
#include <cstdint>
#include <span>

namespace zorvi::context {

// Rows from the top, left to right, four bytes per pixel: red, green, blue, straight alpha.
// A view: the pixels stay where they are (compiled in, for the default icon).
struct WindowImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const WindowImage& other) const {
    return rgba.data() == other.rgba.data() && rgba.size() == other.rgba.size() && width == other.width &&
           height == other.height;
  }
};

}  // namespace zorvi::context
