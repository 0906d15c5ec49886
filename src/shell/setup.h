#pragma once
// The setup hook: run once on the main thread when the event loop is ready. Creates the main
// window, starts the log and hang threads, installs every module's states, sets up the hotkey and
// tray, starts the modules (microphone handler, reaper), then the URL scheme and deep links.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/window_config.h"
#include "platform/app.h"
#include "platform/app_dirs.h"
#include "platform/command_module.h"

namespace zorvi::shell {

// The configuration file named when it lacks a window entry.
inline constexpr std::string_view kConfigFileName = "zorvi.conf.json";
inline constexpr std::string_view kNoMainWindow = "{} has no main window";
using platform::kNoAppDataDirFatal;
using platform::kNoLocalAppDataDirFatal;
inline constexpr std::string_view kTraySetupFailedLine = "[tray] setup failed (continuing without tray): {}\n";
inline constexpr std::string_view kAppStartLine = "app start version={}";
inline constexpr std::string_view kUrlScheme = "zorvi";
inline constexpr int kFatalExitCode = 101;

// Fails only for the first two fatal cases (no window entry, main window not built); the three
// folder and scheduler failures end the process on the spot with exit code 101.
std::expected<void, std::string> setup_app(platform::App& app, std::span<const platform::Module> modules);

// The window "main" when every webview in it is labelled "main" too; null otherwise.
std::shared_ptr<platform::Window> main_webview_window(platform::App& app);

struct WindowFit {
  platform::LogicalSize size;
  platform::LogicalPosition position;
  bool operator==(const WindowFit&) const = default;
};
// The main window's size and place on a monitor's work area: never larger than the work area (at
// most 2100 by 1400), centred in it. Nothing when the work area is empty or exactly 1460 by 800.
std::optional<WindowFit> main_window_fit(const platform::Monitor& monitor);
// Applies main_window_fit on the main window's monitor (or the primary one). Never fails.
void fit_main_window(platform::App& app);

platform::WindowSpec window_spec_from_config(const context::WindowConfig& config);

// Writes `message` and a line end to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_exit(std::string_view message);

}  // namespace zorvi::shell
