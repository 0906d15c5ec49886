/*
 * Decides whether an API base or a sign-in link given from outside may be used, by comparing the
 * base with the configured origins and the link's scheme with the two web schemes.
 */
#include "accounts/api_base.h"

#include "base/http_message.h"
#include "base/url.h"
#include "context/service_hosts.h"

namespace zorvi::accounts {

namespace {
#if defined(ZORVI_TEST_HOOKS)
bool is_loopback_origin(std::string_view base) {
  for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("https://127.0.0.1:")}) {
    if (!base.starts_with(prefix)) continue;
    std::string_view port = base.substr(prefix.size());
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}
#endif
}  // namespace

std::expected<void, std::string> check_api_base(std::string_view api_base) {
  std::string_view base = api_base;
  // Drops a single slash only; a base ending in "//" keeps one and matches neither origin.
  if (base.ends_with('/')) base.remove_suffix(1);
  const auto& api = context::service_hosts().api_base_url;
  // The whole text is compared, so an added path or a longer host name fails.
  if (base::equals_ignore_ascii_case(base, api.production) || base::equals_ignore_ascii_case(base, api.development))
    return {};
#if defined(ZORVI_TEST_HOOKS)
  if (is_loopback_origin(base)) return {};
#endif
  return std::unexpected(std::string(kUnknownApiBase));
}

bool validate_sign_in_link(std::string_view link) {
  auto url = base::Url::parse(link);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace zorvi::accounts
