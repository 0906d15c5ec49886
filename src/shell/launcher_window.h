#pragma once
// The launcher bar: the window "launcher" (launcher.html, 640 by 96), created on the first press
// of the hotkey, shown near the top of the primary monitor and hidden when it loses the focus.
#include <optional>
#include <string_view>

#include "platform/app.h"
#include "platform/geometry.h"

namespace zorvi::shell {

inline constexpr std::string_view kLauncherLabel = "launcher";
inline constexpr std::string_view kLauncherPage = "launcher.html";
inline constexpr double kLauncherWidth = 640;
inline constexpr double kLauncherHeight = 96;
inline constexpr std::string_view kLauncherShownEvent = "launcher-shown";
inline constexpr std::string_view kLauncherPromptEvent = "launcher-prompt";
inline constexpr std::string_view kCreateLauncherFailedLine = "[launcher] failed to create window: {}\n";

platform::WindowSpec launcher_window_spec();

// Where the bar goes, in logical pixels, for the primary monitor (1440 by 900 at 1.0 without one).
// The monitor's origin is not added.
platform::LogicalPosition launcher_position(const std::optional<platform::Monitor>& primary);

// Creates the window on first use; then hides it when visible and shows it otherwise.
void toggle_launcher(platform::App& app);
void show_launcher(platform::App& app, platform::Window& window);
void hide_launcher_on_blur(platform::Window& window, const platform::WindowEvent& event);

// Hides the window if it exists.
void hide_launcher(platform::App& app);

}  // namespace zorvi::shell
