/*
 * Decides whether a sign-out request concerns the stored session, and ends a removed session at
 * the server in the background. The auth_sign_out command asks for the match under the session
 * lock, then starts the job with the session it took out. The job works on its own copy and
 * compares the shared sign-in generation before each attempt.
 */
#include "accounts/sign_out.h"

#include "accounts/auth_service.h"
#include "accounts/session_freshness.h"

namespace zorvi::accounts {

bool session_matches_token(const std::optional<std::string>& uid, const std::optional<std::string>& key,
                           const std::optional<NativeSession>& stored) {
  if (!stored) return true;
  // An empty key would match a session read back from the store, whose ID token is empty.
  std::optional<std::string> named_key = key && !key->empty() ? key : std::nullopt;
  if (uid && *uid == stored->uid) return true;
  if (named_key && *named_key == stored->id_token) return true;
  // A session read back from the store has no ID token to compare, so the fingerprint kept with it
  // stands in.
  if (named_key && !stored->id_token_fingerprint.empty() &&
      id_token_fingerprint(*named_key) == stored->id_token_fingerprint)
    return true;
  // Here a uid or key that was given has failed to match; naming neither accepts whatever is
  // stored.
  return !uid && !named_key;
}

base::Awaitable<void> background_sign_out(std::shared_ptr<AccountsState> state,
                                          std::shared_ptr<BrowserBridgeStop> bridge, SignOutJob job,
                                          base::Clock& clock) {
  if (bridge && bridge->stop) co_await bridge->stop();
  if (!job.session) co_return;
  std::string base = auth_base_url(job.dev);
  base::HttpClient refresh_client = auth_http_client();
  base::HttpClient logout_client(base::HttpClientOptions{.timeout = kLogoutRequestLimit});
  NativeSession session = std::move(*job.session);

  for (auto delay : kLogoutRetryDelays) {
    if (delay.count() != 0) co_await base::sleep_for(delay, clock);
    // Compared after the sleep, so a sign-in completed during the wait ends the job before another
    // request.
    if (state->sign_in_generation().load() != job.generation) co_return;
    if (session.id_token.empty() || session.expires_at <= unix_now(clock) + kRefreshMarginSeconds) {
      // Built first: GCC 12 destroys an aggregate argument made inside co_await twice.
      auto refresh = refresh_id_token(refresh_client, session, clock);
      auto refreshed = co_await std::move(refresh);
      if (!refreshed) {
        if (refreshed.error().kind == SessionError::Kind::Expired) co_return;
        continue;
      }
      session = std::move(*refreshed);
    }
    auto request = post_session_logout(logout_client, session.id_token, base, job.all);
    if (!request) co_return;
    auto response = co_await logout_client.async_send(std::move(*request));
    if (!response) continue;
    // A 401 is as final as a 200, while a 503 goes round again with any refreshed session kept.
    if (response->status < 500) co_return;
  }
}

}  // namespace zorvi::accounts
