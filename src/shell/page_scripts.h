#pragma once
// Scripts the platform layer runs in every page before the page's own scripts.
#include <string_view>

namespace zorvi::shell {

// Sends clicks on web, mail and telephone links that would open a new window (target "_blank",
// or Ctrl/Shift held) to the system's handler through the opener; other links are left to the
// webview, where a "_blank" one reaches the main window's new-window handler.
extern const std::string_view kLinkClickInterceptionScript;

// alert() shows a native message box and returns at once; confirm() shows a native confirmation
// dialog and returns a Promise of the user's answer.
extern const std::string_view kAlertConfirmScript;

}  // namespace zorvi::shell
