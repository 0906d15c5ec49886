#pragma once
// The default window icon, 32 by 32, compiled in (generated at build time).
#include <cstdint>
#include <span>

#include "context/window_image.h"

namespace zorvi::context {

inline constexpr std::uint32_t kDefaultIconSize = 32;

std::span<const std::uint8_t, 4096> default_icon_pixels() noexcept;

inline WindowImage default_window_icon() noexcept {
  return WindowImage{default_icon_pixels(), kDefaultIconSize, kDefaultIconSize};
}

}  // namespace zorvi::context
