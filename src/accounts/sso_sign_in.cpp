/*
 * Signs a user in through the single sign-on of their work email's domain. One call asks the
 * service whether the domain has it; the other runs the sign-in itself. That opens a browser page
 * which returns a code to a local port, exchanges the code for a sign-in token, and passes the
 * token to the completion that other code shares. Both calls derive the domain from the address
 * first and send nothing without one.
 */
#include "accounts/auth_service.h"
#include "accounts/code_sign_in.h"
#include "accounts/loopback_redirect.h"
#include "accounts/provider_sign_ins.h"
#include "accounts/session_error.h"
#include "base/strcat.h"
#include "base/url_encoding.h"

namespace zorvi::accounts {

namespace {
bool is_success(int status) { return status >= 200 && status <= 299; }
}  // namespace

// Only a request that gets no response is an error. An address without a domain, a refused request
// and an unreadable reply all answer false, as if the domain had no single sign-on.
base::Awaitable<std::expected<bool, std::string>> sso_discover(std::string email, bool dev) {
  auto domain = email_domain(email);
  if (!domain) co_return false;
  base::HttpClient client = auth_http_client();
  base::HttpRequest request =
      base::HttpRequest::get(auth_base_url(dev) + "/sso/discover?domain=" + base::form_urlencode_byte_string(*domain));
  auto sent = co_await client.async_send(std::move(request));
  if (!sent) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (!is_success(sent->status)) co_return false;
  base::Json reply = base::Json::parse(sent->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) co_return false;
  auto sso = reply.find("sso");
  // The type is tested before the value is read, so a reply of {"sso": "true"}, with a string,
  // counts as false.
  co_return sso != reply.end() && sso->is_boolean() && sso->get<bool>();
}

base::Awaitable<SignInOutcome> sso_sign_in(const SignInEnvironment& env, std::string email,
                                           std::string firebase_api_key, bool dev,
                                           std::optional<std::string> attempt_id) {
  auto domain = email_domain(email);
  if (!domain) co_return std::unexpected(std::string(kSsoNeedsWorkEmail));

  // Declared out here and filled by the round trip, so that what it holds lasts through the code
  // exchange too, until this coroutine ends.
  std::optional<PendingSignInGuard> guard;
  auto drawn = random_url_token(env.random);
  if (!drawn) co_return std::unexpected(drawn.error());
  std::string state = std::move(*drawn);
  // A function, because the port is not known yet. It refers to the domain and state in this
  // frame, which stay alive while the trip is awaited.
  std::function<std::string(std::uint16_t)> page_url = [&](std::uint16_t port) {
    return sso_desktop_url(dev, *domain, port, state);
  };
  auto trip = browser_round_trip(env, attempt_id, std::move(page_url), state, guard);
  auto code = co_await std::move(trip);
  if (!code) co_return std::unexpected(std::move(code.error()));

  std::string base = auth_base_url(dev);
  base::HttpClient client = auth_http_client();
  base::HttpRequest exchange = base::HttpRequest::post(base + "/auth/handoff/exchange");
  exchange.header(std::string(kClientHeaderName), client_header_value());
  base::Json body;
  body["audience"] = "admin";
  body["code"] = *code;
  exchange.json_body(body);
  auto exchanged = co_await client.async_send(std::move(exchange));
  if (!exchanged) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (!is_success(exchanged->status))
    co_return std::unexpected(status_error_message(exchanged->status, kSsoHandoffExpired));
  base::Json reply = base::Json::parse(exchanged->body, nullptr, false);
  // Text that is not JSON and JSON without a string token get different messages: "[]" parses, so
  // it ends at the missing token below.
  if (reply.is_discarded()) co_return std::unexpected(std::string(kUnexpectedZorviResponse));
  auto token = reply.is_object() ? reply.find("token") : reply.end();
  if (!reply.is_object() || token == reply.end() || !token->is_string())
    co_return std::unexpected(std::string(kNoSignInToken));

  auto complete = complete_with_sign_in_token(env, client, std::move(firebase_api_key), token->get<std::string>(),
                                              std::move(base));
  co_return co_await std::move(complete);
}

}  // namespace zorvi::accounts
