/*
 * Turns GDK's monitor objects into the platform layer's Monitor values. The lookups start from the
 * default display, and without one they give nothing or an empty list. All of them end in
 * monitor_info, which scales GDK's units to physical pixels. GDK keeps ownership of the monitors
 * it hands out, so nothing here is unreferenced.
 */
#include "platform/desktop/gdk_monitors.h"

#include "base/strcat.h"

namespace zorvi::platform::desktop {

namespace {

int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  // A monitor missing from the display's list counts as index 0; the index serves only for a
  // fallback name.
  return 0;
}

std::optional<Monitor> info_or_nothing(GdkDisplay* display, GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  return monitor_info(monitor, index_of(display, monitor));
}

}  // namespace

Monitor monitor_info(GdkMonitor* monitor, int index) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // The scale multiplies every size and position, so a value below 1 would collapse them to zero.
  if (scale < 1) scale = 1;
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  // A monitor without a model name at index 1 becomes "monitor-1".
  m.name = model && *model ? std::string(model) : base::cat("monitor-", index);
  // GDK gives application pixels; the platform layer speaks physical ones.
  m.position = {geometry.x * scale, geometry.y * scale};
  // At scale 2, a 1920 by 1080 area becomes 3840 by 2160.
  m.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
  m.work_area_position = {work.x * scale, work.y * scale};
  m.work_area_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
  m.scale_factor = scale;
  return m;
}

std::vector<Monitor> all_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(monitor_info(gdk_display_get_monitor(display, i), i));
  return out;
}

std::optional<Monitor> primary_monitor_info() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  return info_or_nothing(display, gdk_display_get_primary_monitor(display));
}

std::optional<Monitor> monitor_of_window(GdkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !window) return std::nullopt;
  return info_or_nothing(display, gdk_display_get_monitor_at_window(display, window));
}

// The point is in GDK's unscaled coordinates, unlike the physical pixels in the result.
std::optional<Monitor> monitor_at_point(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  return info_or_nothing(display, gdk_display_get_monitor_at_point(display, x, y));
}

}  // namespace zorvi::platform::desktop
