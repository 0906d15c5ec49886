#pragma once
// Monitors as GDK reports them, in physical pixels.
#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace zorvi::platform::desktop {

Monitor monitor_info(GdkMonitor* monitor, int index);
std::vector<Monitor> all_monitors();
// Nothing when the display names no primary monitor.
std::optional<Monitor> primary_monitor_info();
// The monitor holding most of `window` (realized), or the one under a point (logical pixels).
std::optional<Monitor> monitor_of_window(GdkWindow* window);
std::optional<Monitor> monitor_at_point(int x, int y);

}  // namespace zorvi::platform::desktop
