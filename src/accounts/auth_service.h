#pragma once
// What every request to the authentication service shares: the production or development base,
// the client, the client header, the status sentences, and the server-side logout request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/time.h"

namespace zorvi::accounts {

inline constexpr std::string_view kClientHeaderName = "X-Zorvi-Client";
inline constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kServerTrouble = "Zorvi is having trouble right now. Try again in a moment.";

// The service's legacy API keys begin with this.
inline constexpr std::string_view kLegacyApiKeyPrefix = "api_";

std::string auth_base_url(bool dev);
std::string admin_base_url(bool dev);
std::string firebase_secure_token_base();
std::string firebase_identity_toolkit_base();

// 10 s to connect, 20 s for each whole exchange.
base::HttpClient auth_http_client();

std::string client_header_value();  // "desktop/" + the application's version

std::string status_error_message(int status, std::string_view fallback);

// The domain of an address, lower-cased, when it has the plain form a-z 0-9 "-" ".".
std::optional<std::string> email_domain(std::string_view address);

std::string sso_desktop_url(bool dev, std::string_view domain, std::uint16_t port, std::string_view state);

// Built, not sent; a token that cannot go into a header fails here.
std::expected<base::HttpRequest, std::string> post_session_logout(const base::HttpClient& client,
                                                                  std::string_view id_token, std::string_view base,
                                                                  bool all);

std::int64_t unix_now(const base::Clock& clock);

}  // namespace zorvi::accounts
