/*
 * Decides what happens when a page asks for a new window: the link goes to the system opener or is
 * refused, and the main window is told of either kind of failure.
 */
#include "shell/external_links.h"

#include "base/log.h"
#include "base/strcat.h"
#include "platform/events.h"

namespace zorvi::shell {

bool is_external_link_scheme(const base::Url& url) {
  std::string_view scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

platform::NewWindowDecision open_external_link(platform::App& app, const std::string& text) {
  auto url = base::Url::parse(text);
  // Stays empty for text that does not parse, which then takes the refusal path.
  std::string scheme = url ? std::string(url->scheme()) : std::string();
  if (url && is_external_link_scheme(*url)) {
    auto* opener = app.services().opener;
    // A missing opener becomes an ordinary error, so it is logged and announced like a failed
    // opening.
    platform::Status opened =
        opener ? opener->open_url(url->href()) : platform::Status(std::unexpected("the opener is not available"));
    if (opened) return platform::NewWindowDecision::Deny;
    ZLOG_WARN(kExternalLinksTarget, base::fmt(kOpenLinkFailed, scheme, opened.error()));
  } else {
    ZLOG_WARN(kExternalLinksTarget, base::fmt(kRefusedLink, scheme));
  }
  (void)emit_event_to(app, "main", kExternalLinkFailedEvent, nullptr);
  return platform::NewWindowDecision::Deny;
}

}  // namespace zorvi::shell
