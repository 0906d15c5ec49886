/*
 * Signs a user in with Google through the browser and trades the result for a Firebase session.
 * google_oauth_sign_in runs its steps in a fixed order, each feeding the next: the round trip
 * yields a code and verifier, the token endpoint turns them into a Google ID token, Firebase turns
 * that into a session, and finish_native_sign_in takes the session with the profile fields. A step
 * that fails ends the coroutine with an error, so the later requests are not sent.
 */
#include <cstdio>

#include "accounts/auth_service.h"
#include "accounts/build_settings.h"
#include "accounts/loopback_redirect.h"
#include "accounts/provider_sign_ins.h"
#include "base/strcat.h"
#include "base/url_encoding.h"
#include "context/service_hosts.h"
#include "diagnostics/error_tracking.h"

namespace zorvi::accounts {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// Returns a pointer into reply, or null when reply isn't an object or the member is missing or not
// a string. It is valid only while reply lives unchanged.
const std::string* string_member(const base::Json& reply, const char* name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> non_empty_member(const base::Json& reply, const char* name) {
  const std::string* value = string_member(reply, name);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

void report_transport_error(const base::HttpError& error) {
  std::fputs(base::cat(kGoogleTransportLine, error.message, "\n").c_str(), stderr);
  (void)diag::capture_message(base::cat(kGoogleTransportReport, error.message), diag::EventLevel::Error);
}

}  // namespace

std::string_view google_client_secret() { return build_settings::kGoogleOAuthClientSecret; }

// The client id, redirect address and scope are encoded, while the challenge goes in as it is: an
// S256 challenge is base64url text, which has no characters that need escaping in a query.
std::string google_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                     std::string_view challenge) {
  return base::cat(context::service_hosts().google_oauth_authorize_base, "/o/oauth2/v2/auth?client_id=",
                   encode_query_value(client_id), "&redirect_uri=", encode_query_value(redirect_uri),
                   "&response_type=code&scope=", encode_query_value(kOpenIdScope), "&code_challenge=", challenge,
                   "&code_challenge_method=S256&access_type=offline&prompt=select_account");
}

// env is a reference that is still used after the last await, so the caller must keep it alive
// until the coroutine finishes. The other arguments are taken by value and live in the coroutine's
// frame.
base::Awaitable<SignInOutcome> google_oauth_sign_in(const SignInEnvironment& env, GoogleConfig config, bool dev,
                                                    std::optional<std::string> attempt_id,
                                                    std::string client_secret) {
  if (config.client_id.empty() || config.firebase_api_key.empty())
    co_return std::unexpected(std::string(kGoogleNotConfigured));
  if (client_secret.empty()) co_return std::unexpected(std::string(kGoogleNotInThisBuild));

  // Passed to the round trip by reference but owned by this frame, so whatever is stored in it
  // lasts through both requests below and is released when the coroutine ends.
  std::optional<PendingSignInGuard> guard;
  auto trip = pkce_round_trip(
      env, attempt_id,
      [&](std::string_view redirect_uri, std::string_view challenge) {
        return google_authorization_url(config.client_id, redirect_uri, challenge);
      },
      guard);
  auto code = co_await std::move(trip);
  if (!code) co_return std::unexpected(std::move(code.error()));

  base::HttpClient client = auth_http_client();
  base::HttpRequest exchange =
      base::HttpRequest::post(context::service_hosts().google_oauth_token_base + "/token");
  // The redirect address must be the one the authorization request used, and the verifier the one
  // its challenge was derived from, or the token endpoint refuses the code. Both therefore come
  // back from the round trip along with the code.
  exchange.form_body({{"client_id", config.client_id},
                      {"client_secret", client_secret},
                      {"code", code->code},
                      {"code_verifier", code->verifier},
                      {"grant_type", "authorization_code"},
                      {"redirect_uri", code->redirect_uri}});
  auto exchanged = co_await client.async_send(std::move(exchange));
  if (!exchanged) {
    report_transport_error(exchanged.error());
    std::string sentence(kGoogleUnreachable);
    // The constant must contain "{}". Without it find returns npos and replace throws
    // std::out_of_range.
    sentence.replace(sentence.find("{}"), 2, base::http_error_kind_text(exchanged.error().kind));
    co_return std::unexpected(std::move(sentence));
  }
  if (!is_success(exchanged->status)) co_return std::unexpected(base::cat(kGoogleExchangeFailed, exchanged->body));
  base::Json tokens = base::Json::parse(exchanged->body, nullptr, false);
  if (tokens.is_discarded()) co_return std::unexpected(std::string(kUnexpectedGoogleResponse));
  // Points into tokens, which must stay unchanged until postBody is built below.
  const std::string* google_id_token = string_member(tokens, "id_token");
  if (!google_id_token) co_return std::unexpected(std::string(kGoogleNoIdToken));

  base::HttpRequest idp = base::HttpRequest::post(firebase_identity_toolkit_base() +
                                                  "/v1/accounts:signInWithIdp?key=" +
                                                  base::form_urlencode_byte_string(config.firebase_api_key));
  base::Json body;
  // postBody is a form-encoded string inside the JSON body. The token needs no escaping there, as
  // a JWT consists of base64url parts joined by dots.
  body["postBody"] = base::cat("id_token=", *google_id_token, "&providerId=google.com");
  body["requestUri"] = "http://localhost";
  body["returnIdpCredential"] = true;
  body["returnSecureToken"] = true;
  idp.json_body(body);
  auto signed_in = co_await client.async_send(std::move(idp));
  if (!signed_in) co_return std::unexpected(std::string(kFirebaseUnreachable));
  if (!is_success(signed_in->status)) co_return std::unexpected(base::cat(kFirebaseSignInFailed, signed_in->body));
  base::Json reply = base::Json::parse(signed_in->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(kUnexpectedFirebaseResponse));
  auto session = session_from_token_response(reply, config.firebase_api_key, unix_now(env.state.clock()));
  if (!session) co_return std::unexpected(std::move(session.error()));

  // The token and uid are copied out now because the next statement moves the session away.
  NativeSignInResult result{session->id_token, session->uid};
  // Built first: GCC 12 destroys an aggregate argument made inside co_await twice.
  auto finish = finish_native_sign_in(env.state, std::move(*session), auth_base_url(dev),
                                      non_empty_member(reply, "email"), non_empty_member(reply, "photoUrl"));
  auto finished = co_await std::move(finish);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Reached only once the sign-in is finished; the error returns above leave the window where it
  // is.
  env.focus_main_window();
  co_return result;
}

}  // namespace zorvi::accounts
