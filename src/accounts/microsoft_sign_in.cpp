/*
 * Signs a user in with a Microsoft account in three stages. A browser round trip yields an
 * authorization code, Microsoft's token endpoint trades it for an ID token, and the service's own
 * /auth/oauth endpoint trades that for a sign-in token, which complete_with_sign_in_token turns
 * into the outcome. Each stage needs the previous one's result, and the first failure ends the
 * sign-in with its own message.
 */
#include "accounts/auth_service.h"
#include "accounts/code_sign_in.h"
#include "accounts/loopback_redirect.h"
#include "accounts/provider_sign_ins.h"
#include "accounts/session_error.h"
#include "base/strcat.h"
#include "context/service_hosts.h"

namespace zorvi::accounts {

namespace {
bool is_success(int status) { return status >= 200 && status <= 299; }
}  // namespace

// `challenge` is inserted unencoded, so it must already be URL-safe, as the base64url output of
// pkce_challenge is. The other arguments are encoded here.
std::string microsoft_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                        std::string_view challenge) {
  return base::cat(context::service_hosts().microsoft_login_base, "/common/oauth2/v2.0/authorize?client_id=",
                   encode_query_value(client_id), "&redirect_uri=", encode_query_value(redirect_uri),
                   "&response_type=code&response_mode=query&scope=", encode_query_value(kOpenIdScope),
                   "&code_challenge=", challenge, "&code_challenge_method=S256&prompt=select_account");
}

// `env` is a reference and must outlive the awaitable; the configuration and attempt id are held
// in the coroutine's frame. Missing configuration is refused before any browser or network work.
base::Awaitable<SignInOutcome> microsoft_oauth_sign_in(const SignInEnvironment& env, MicrosoftConfig config, bool dev,
                                                       std::optional<std::string> attempt_id) {
  if (config.client_id.empty() || config.firebase_api_key.empty())
    co_return std::unexpected(std::string(kMicrosoftNotConfigured));

  // Lives in this frame, so whatever pkce_round_trip stores in it lasts through the later
  // exchanges, not just the browser wait.
  std::optional<PendingSignInGuard> guard;
  auto trip = pkce_round_trip(
      env, attempt_id,
      [&](std::string_view redirect_uri, std::string_view challenge) {
        return microsoft_authorization_url(config.client_id, redirect_uri, challenge);
      },
      guard);
  auto code = co_await std::move(trip);
  if (!code) co_return std::unexpected(std::move(code.error()));

  base::HttpClient client = auth_http_client();
  base::HttpRequest exchange =
      base::HttpRequest::post(context::service_hosts().microsoft_login_base + "/common/oauth2/v2.0/token");
  // The OAuth code exchange requires the same redirect URI as the authorization request, and the
  // verifier whose hash was sent there as the challenge. Both therefore come from the round trip's
  // result.
  exchange.form_body({{"client_id", config.client_id},
                      {"code", code->code},
                      {"code_verifier", code->verifier},
                      {"grant_type", "authorization_code"},
                      {"redirect_uri", code->redirect_uri},
                      {"scope", std::string(kOpenIdScope)}});
  auto exchanged = co_await client.async_send(std::move(exchange));
  if (!exchanged) co_return std::unexpected(std::string(kMicrosoftUnreachable));
  if (!is_success(exchanged->status))
    co_return std::unexpected(base::cat(kMicrosoftExchangeFailed, exchanged->body));
  // Exceptions are off, so malformed text gives a discarded value. Valid JSON of the wrong shape,
  // such as [] or {"id_token": 5}, gets the separate "no ID token" error below.
  base::Json tokens = base::Json::parse(exchanged->body, nullptr, false);
  if (tokens.is_discarded()) co_return std::unexpected(std::string(kUnexpectedMicrosoftResponse));
  auto id_token = tokens.is_object() ? tokens.find("id_token") : tokens.end();
  if (!tokens.is_object() || id_token == tokens.end() || !id_token->is_string())
    co_return std::unexpected(std::string(kMicrosoftNoIdToken));

  std::string base = auth_base_url(dev);
  base::HttpRequest trade = base::HttpRequest::post(base + "/auth/oauth");
  base::Json body;
  body["idToken"] = id_token->get<std::string>();
  body["provider"] = "microsoft.com";
  trade.json_body(body);
  auto traded = co_await client.async_send(std::move(trade));
  if (!traded) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  // Unlike the Microsoft exchange above, whose error includes the response body, this message is
  // built from the status and a fixed text.
  if (!is_success(traded->status))
    co_return std::unexpected(status_error_message(traded->status, kMicrosoftSignInFailed));
  base::Json reply = base::Json::parse(traded->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(kUnexpectedZorviResponse));
  auto sign_in_token = find_sign_in_token(reply);
  if (!sign_in_token) co_return std::unexpected(std::string(kNoSignInToken));

  // The last use of the key, the token and the base URL, so all three are moved.
  auto complete = complete_with_sign_in_token(env, client, std::move(config.firebase_api_key),
                                              std::move(*sign_in_token), std::move(base));
  co_return co_await std::move(complete);
}

}  // namespace zorvi::accounts
