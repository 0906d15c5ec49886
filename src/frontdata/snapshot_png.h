#pragma once
// PNG decoding into 8-bit RGBA and encoding from it, with libpng, for the snapshot crop.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zorvi::frontdata {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows of width × 4 bytes, top to bottom

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// Any PNG, converted to 8-bit RGBA. Refused before allocating when its pixels would take more
// than `max_alloc` bytes. Failures are libpng's own text.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_alloc);

// The region of `image` at (left, top), `width` × `height` pixels, which must lie inside it, as
// an 8-bit RGBA PNG with libpng's default settings.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_region(const RgbaImage& image, std::uint32_t left,
                                                                        std::uint32_t top, std::uint32_t width,
                                                                        std::uint32_t height);

}  // namespace zorvi::frontdata
