/*
 * Builds absolute page URLs and recognises the shell's own, parsing each address rather than
 * comparing prefixes.
 */
#include "platform/frontend_address.h"

#include "base/url.h"

namespace zorvi::platform {

std::string page_url(std::string_view page) {
  if (auto parsed = base::Url::parse(page)) return std::string(page);
  std::string out(kAppOrigin);
  // "index.html" gains a slash, "/launcher.html" keeps its own, and an empty page becomes the
  // origin's root.
  if (page.empty() || page.front() != '/') out.push_back('/');
  out.append(page);
  return out;
}

bool is_local_origin(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  std::string_view scheme = parsed->scheme();
  std::string_view host = parsed->host();
  // An explicit port makes the origin foreign here, and in the http/https forms below too.
  if (scheme == kAppScheme && host == kAppHost && !parsed->port()) return true;
  // The same front end under its http/https forms, as some engines report custom origins.
  if ((scheme == "http" || scheme == "https") && host == std::string(kAppScheme) + "." + std::string(kAppHost))
    return !parsed->port();
  for (std::string_view protocol : {kAppScheme, kIpcScheme})
    if (scheme == kAppScheme && host == std::string(protocol) + ".localhost") return true;
  return false;
}

}  // namespace zorvi::platform
