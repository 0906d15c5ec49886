#pragma once
// Links that leave the application: the main window's new-window requests never open an in-app
// window; web, mail and telephone addresses go to the system's handler, everything else is refused.
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/app.h"
#include "platform/window.h"

namespace zorvi::shell {

inline constexpr std::string_view kExternalLinkFailedEvent = "external-link-failed";
inline constexpr std::string_view kExternalLinksTarget = "zorvi_desktop_app_lib::external_links";
inline constexpr std::string_view kOpenLinkFailed = "new window: opening a {} link failed: {}";
inline constexpr std::string_view kRefusedLink = "new window: refused a {} link";

// http, https, mailto and tel.
bool is_external_link_scheme(const base::Url& url);

// The main window's new-window handler: always Deny. Only the scheme is ever logged, never the URL.
platform::NewWindowDecision open_external_link(platform::App& app, const std::string& url);

}  // namespace zorvi::shell
