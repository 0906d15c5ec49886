/*
 * Starts an Apple sign-in that finishes outside this flow. It asks the authentication service for
 * a state, puts that state into Apple's authorization URL and opens the page through the
 * environment. The redirect address is the service's own callback rather than a loopback port, so
 * nothing here waits for a code, and success means only that the page was opened. A failure at any
 * step ends the flow with a sentence for the user.
 */
#include "accounts/auth_service.h"
#include "accounts/code_sign_in.h"
#include "accounts/loopback_redirect.h"
#include "accounts/provider_sign_ins.h"
#include "accounts/session_error.h"
#include "base/strcat.h"
#include "context/service_hosts.h"

namespace zorvi::accounts {

std::string apple_authorization_url(std::string_view services_id, std::string_view redirect_uri,
                                    std::string_view state) {
  // Apple requires form_post once the name or email scope is requested. The inserted values are
  // encoded so that an "&" or "=" inside one cannot begin another parameter.
  return base::cat(context::service_hosts().apple_sign_in_base, "/auth/authorize?client_id=",
                   encode_query_value(services_id), "&redirect_uri=", encode_query_value(redirect_uri),
                   "&response_type=code&response_mode=form_post&scope=", encode_query_value("name email"),
                   "&state=", encode_query_value(state));
}

base::Awaitable<std::expected<void, std::string>> apple_oauth_sign_in(const SignInEnvironment& env,
                                                                     AppleConfig config, bool dev) {
  if (config.services_id.empty()) co_return std::unexpected(std::string(kAppleNotConfigured));
  std::string base = auth_base_url(dev);
  base::HttpClient client = auth_http_client();
  base::HttpRequest request = base::HttpRequest::post(base + "/auth/apple/state");
  auto sent = co_await client.async_send(std::move(request));
  if (!sent) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected(status_error_message(sent->status, kAppleCouldNotStart));
  base::Json reply = base::Json::parse(sent->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(kUnexpectedZorviResponse));
  auto state = reply.is_object() ? reply.find("state") : reply.end();
  // A non-object reply, a missing member and a non-string state all end here, before get_ref,
  // which needs a string.
  if (!reply.is_object() || state == reply.end() || !state->is_string())
    co_return std::unexpected(std::string(kNoAppleState));

  auto open = env.open_page(apple_authorization_url(config.services_id, base + "/auth/apple/callback",
                                                    state->get_ref<const std::string&>()));
  co_return co_await std::move(open);
}

}  // namespace zorvi::accounts
