#pragma once
// The desktop backend lives in a module of its own (zorvi_desktop_backend.so, next to the
// executable in a build tree, in lib/zorvi-desktop/ beside bin/ when installed), loaded only when
// a desktop is opened: a headless run never maps the toolkit, the
// web engine or the desktop's service libraries. Programs that link the backend in (its tests)
// use that copy instead.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/builder.h"

namespace zorvi::platform {

// What the module hands the executable. Both sides are built together from one tree, so the
// table carries C++ types; kDesktopBackendVersion guards against a module of another build.
struct DesktopBackend {
  int version;
  std::expected<AppHandle, std::string> (*make_app)(AppBuilder builder, context::AppContext context,
                                                    const LaunchOptions& options);
  int (*run_app)(const AppHandle& app, RunEventHook on_run_event);
};

inline constexpr int kDesktopBackendVersion = 2;
inline constexpr const char* kDesktopBackendEntry = "zorvi_desktop_backend_v1";
inline constexpr std::string_view kDesktopModuleFile = "zorvi_desktop_backend.so";
inline constexpr std::string_view kDesktopModuleMissing =
    "the desktop backend ({}) could not be loaded: {}; run with --headless for the headless backend";

// The backend, loaded on first use (once per process); the error names the module and why it
// failed. Nothing is loaded by a build without a desktop backend.
std::expected<const DesktopBackend*, std::string> desktop_backend();

}  // namespace zorvi::platform

// The module's one exported entry point: returns its table.
extern "C" const zorvi::platform::DesktopBackend* zorvi_desktop_backend_v1();
