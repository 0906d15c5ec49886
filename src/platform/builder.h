#pragma once
// Assembles the application: services in order, the four hooks, then a backend builds and runs it.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/window.h"

namespace zorvi::platform {

enum class RunEvent { Ready, ExitRequested, Exit };

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using DispatchHook = std::function<bool(App&, CommandRequest&)>;
using PageLoadHook = std::function<void(App&, const std::string& webview_label, const PageLoadEvent&)>;
using WindowEventHook = std::function<void(App&, Window&, const WindowEvent&)>;
using RunEventHook = std::function<void(App&, RunEvent)>;
using FocusHook = std::function<void(App&)>;
using SecondInstanceHook =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct ServiceRegistration {
  std::string name;
};

struct AppBuilder {
  std::vector<ServiceRegistration> services;  // in registration order
  SecondInstanceHook on_second_instance;      // set with the "single-instance" service
  ShortcutHandler on_shortcut;                // set with the "global-shortcut" service
  FocusHook focus_main_window;                // the window service the shell gives the platform
  SetupHook setup;
  DispatchHook dispatch;
  PageLoadHook on_page_load;
  WindowEventHook on_window_event;
  // Run in every page before the page's own scripts (the opener's link clicks, the dialogs'
  // alert and confirm).
  std::vector<std::string> page_scripts;

  AppBuilder& plugin(std::string name) {
    services.push_back({std::move(name)});
    return *this;
  }
};

struct LaunchOptions {
  Backend backend = Backend::Desktop;
  std::vector<std::string> args;  // the process's own arguments, program path first
};

// Builds the application on the chosen backend. When another instance runs already, hands it the
// arguments and working folder and ends this process with code 0 (single instance).
std::expected<AppHandle, std::string> build_app(AppBuilder builder, context::AppContext context,
                                                const LaunchOptions& options);

// Runs the event loop on the calling (main) thread until the application exits; returns the exit code.
int run_app(const AppHandle& app, RunEventHook on_run_event);

// Whether this build has a desktop backend at all, and whether its module loads (which maps the
// toolkit into the process).
bool desktop_backend_built();
bool desktop_backend_available();

}  // namespace zorvi::platform
