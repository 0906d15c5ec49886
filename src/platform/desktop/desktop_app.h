#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK 4.1 webviews and the desktop's own services.
// Nothing outside src/platform/desktop/ sees a GTK or WebKit type.
#include <expected>
#include <memory>
#include <string>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/builder.h"

namespace zorvi::platform {

// Opens the display and builds the application; fails without a display.
std::expected<std::shared_ptr<App>, std::string> make_desktop_app(AppBuilder builder, context::AppContext context,
                                                                  const LaunchOptions& options);

// Runs the GTK main loop on the calling thread until the application exits; returns the exit code.
int run_desktop_app(const std::shared_ptr<App>& app, RunEventHook on_run_event);

}  // namespace zorvi::platform
