/*
 * Gathers what requests to the authentication service have in common: hosts chosen by the dev
 * flag, a client with time limits, the wording of failed statuses and the logout request. The
 * functions keep no state of their own; hosts are looked up in the service host table on each
 * call. The logout request is returned to the caller, who has to send it.
 */
#include "accounts/auth_service.h"

#include "base/strcat.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "context/app_context.h"
#include "context/service_hosts.h"

namespace zorvi::accounts {

using namespace std::chrono_literals;

std::string auth_base_url(bool dev) { return context::service_hosts().auth_base_url.pick(dev); }
std::string admin_base_url(bool dev) { return context::service_hosts().admin_base_url.pick(dev); }
std::string firebase_secure_token_base() { return context::service_hosts().firebase_secure_token_base; }
std::string firebase_identity_toolkit_base() { return context::service_hosts().firebase_identity_toolkit_base; }

base::HttpClient auth_http_client() {
  base::HttpClientOptions options;
  options.connect_timeout = 10s;
  options.timeout = 20s;
  return base::HttpClient(std::move(options));
}

std::string client_header_value() { return base::cat("desktop/", context::kVersionText); }

std::string status_error_message(int status, std::string_view fallback) {
  // These two checks come before the fallback, so they win over the caller's own wording: 429 and
  // 503 give the shared sentences, while 404 gives the fallback.
  if (status == 429) return std::string(kTooManyAttempts);
  if (status >= 500 && status <= 599) return std::string(kServerTrouble);
  return std::string(fallback);
}

std::optional<std::string> email_domain(std::string_view address) {
  std::string_view trimmed = base::trim_unicode_whitespace(address);
  std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain(trimmed.substr(at + 1));
  // Both sides must be non-empty: "ann@" and "@example.com" give no domain.
  if (domain.empty() || at == 0) return std::nullopt;
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A name without a dot, such as "localhost", is refused.
  if (domain.find('.') == std::string::npos) return std::nullopt;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  return domain;
}

std::string sso_desktop_url(bool dev, std::string_view domain, std::uint16_t port, std::string_view state) {
  return base::cat(admin_base_url(dev), "/sso/desktop?domain=", base::percent_encode_component(domain),
                      "&port=", port, "&state=", base::percent_encode_component(state));
}

std::expected<base::HttpRequest, std::string> post_session_logout(const base::HttpClient& client,
                                                                  std::string_view id_token, std::string_view base,
                                                                  bool all) {
  // A header value may not carry line breaks or other control characters.
  for (unsigned char c : id_token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(std::string("the ID token cannot go into a header"));
  auto url = client.resolve_url(base::cat(base, "/auth/session/logout"));
  if (!url) return std::unexpected(url.error().message);
  base::HttpRequest request = base::HttpRequest::post(std::move(*url));
  request.bearer(id_token);
  request.header(std::string(kClientHeaderName), client_header_value());
  base::Json body;
  // The scope decides whether the logout asks for all sessions or just the current one.
  body["scope"] = all ? "all" : "current";
  request.json_body(body);
  return request;
}

std::int64_t unix_now(const base::Clock& clock) { return base::to_unix_seconds(clock.now()); }

}  // namespace zorvi::accounts
