/*
 * Holds the plain value types for window and screen geometry, logical ones in doubles and physical
 * ones in whole pixels.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// Signed, unlike a size, because a monitor can lie left of or above the origin.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The part of the screen outside panels and docks.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  // Physical pixels per logical unit: at 2.0, 400 logical units cover 800 pixels.
  double scale_factor = 1.0;
};

}  // namespace zorvi::platform
