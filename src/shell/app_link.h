#pragma once
// App links, zorvi://app/<route>[?query]: places inside the front end, opened under "/apps/".
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace zorvi::shell {

inline constexpr std::string_view kDeepLinkScheme = "zorvi";
inline constexpr std::size_t kMaxAppLinkSegments = 8;
inline constexpr std::size_t kMaxAppLinkQuery = 2048;

// The route ("/apps/notes/42?tab=files"), or nothing when the URL is not a valid app link.
std::optional<std::string> parse_app_link(const base::Url& url);

// The sign-in token of a link whose host is exactly "auth": the form-decoded value of its first
// "token" query parameter, possibly empty. Nothing for any other link.
std::optional<std::string> magic_link_token(const base::Url& url);

}  // namespace zorvi::shell
