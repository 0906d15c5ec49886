/*
 * Takes deep links apart: parse_app_link turns one into a front-end route, and magic_link_token
 * pulls out a sign-in token. The hosts they require differ, so no link satisfies both. The route
 * is put together from the path and query as they stand, without decoding, while the token is
 * decoded.
 */
#include "shell/app_link.h"

#include <vector>

#include "base/url_encoding.h"

namespace zorvi::shell {

namespace {

bool is_segment_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Checked on the percent-encoded form, so any escape (every non-ASCII letter becomes one) fails.
bool is_valid_segment(std::string_view segment) {
  if (segment.empty()) return false;
  // Segments such as "." and ".." would step through the path instead of naming a place in it;
  // "v1.2" passes.
  bool only_points = true;
  for (char c : segment) {
    if (!is_segment_char(c)) return false;
    if (c != '.') only_points = false;
  }
  return !only_points;
}

}  // namespace

std::optional<std::string> parse_app_link(const base::Url& url) {
  if (url.scheme() != kDeepLinkScheme) return std::nullopt;
  if (!url.has_host() || url.host() != "app") return std::nullopt;
  if (url.fragment()) return std::nullopt;
  std::string path = url.path();
  if (path.empty() || path.front() != '/') return std::nullopt;

  std::string_view rest = std::string_view(path).substr(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    // Empty pieces are kept, so "/notes/" and "/notes//42" fail the segment check below.
    segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    // Stops a long path early. The last segment leaves the loop by the break above, so the count
    // is tested again afterwards.
    if (segments.size() > kMaxAppLinkSegments) return std::nullopt;
  }
  if (segments.size() > kMaxAppLinkSegments) return std::nullopt;
  for (std::string_view segment : segments)
    if (!is_valid_segment(segment)) return std::nullopt;

  std::string route = "/apps";
  for (std::string_view segment : segments) {
    route += '/';
    route += segment;
  }
  if (auto query = url.query()) {
    // A query that is present but empty is refused, while a link without one is accepted.
    if (query->empty() || query->size() > kMaxAppLinkQuery) return std::nullopt;
    route += '?';
    route += *query;
  }
  return route;
}

std::optional<std::string> magic_link_token(const base::Url& url) {
  if (url.host() != "auth") return std::nullopt;
  auto query = url.query();
  if (!query) return std::nullopt;
  for (auto& [name, value] : base::parse_form_urlencoded(*query))
    if (name == "token") return std::move(value);
  return std::nullopt;
}

}  // namespace zorvi::shell
