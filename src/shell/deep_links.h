#pragma once
// Links of the product's scheme that enter the application: at start-up they are only kept for
// the front end to take; later ones are also announced and bring the main window forward.
#include <string_view>

#include "platform/app.h"
#include "platform/json.h"

namespace zorvi::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kMagicLinkTokenEvent = "magic-link-token";
inline constexpr std::string_view kOpenAppEvent = "open-app";

// The listener of kDeepLinkEvent. The payload must be an array of strings that all parse as URLs;
// otherwise nothing at all happens. Each sign-in token and app route is stored and announced, then
// the main window is brought forward once (also for an empty array).
void handle_deep_link_urls(platform::App& app, const platform::OrderedJson& payload);

// The links this process was started with: stored in the pending slots, no event, no focus.
void store_startup_links(platform::App& app);

// Attaches handle_deep_link_urls to kDeepLinkEvent for the rest of the process.
void listen_for_deep_links(platform::App& app);

}  // namespace zorvi::shell
