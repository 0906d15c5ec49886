#pragma once
// Images whose every pixel names its own position, as the headless backend's captures do: red
// and green are the low bytes of x and y, blue holds their next four bits.
#include <cstdint>
#include <utility>
#include <vector>

#include "frontdata/snapshot_png.h"

namespace zorvi::frontdata::testing {

inline RgbaImage pattern_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x & 0xFF);
      p[1] = static_cast<std::uint8_t>(y & 0xFF);
      p[2] = static_cast<std::uint8_t>((((x >> 8) & 0x0F) << 4) | ((y >> 8) & 0x0F));
      p[3] = 0xFF;
    }
  return image;
}

inline std::vector<std::uint8_t> pattern_png(std::uint32_t width, std::uint32_t height) {
  return encode_png_region(pattern_image(width, height), 0, 0, width, height).value();
}

// The source position a pixel of a pattern image came from.
inline std::pair<std::uint32_t, std::uint32_t> position_of(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixel(x, y);
  return {p[0] | ((p[2] >> 4) << 8), p[1] | ((p[2] & 0x0F) << 8)};
}

}  // namespace zorvi::frontdata::testing
