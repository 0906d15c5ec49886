/*
 * Supplies the signed-in user's ID token and keeps the cached session, the credential store's
 * entry and the token service in step. A request tries the cache, then the store, and last
 * exchanges the refresh token; a renewed session is stored first and cached after that. This
 * happens under the session lock. lock_fresh_session and session_replacing_token take the lock
 * themselves, so a caller that holds it already goes through ensure_fresh_session. The overloads
 * for an App look up the registered state and forward to those for AccountsState.
 */
#include "accounts/session_freshness.h"

#include "accounts/auth_service.h"
#include "accounts/keychain_task.h"
#include "accounts/session_store.h"
#include "base/url_encoding.h"

namespace zorvi::accounts {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoAccountsState = "Sign-in is not set up in this application.";

// Null when no state is registered. The pointer shares ownership, so a coroutine that keeps it in
// a local has the state alive across its awaits.
std::shared_ptr<AccountsState> accounts_of(platform::App& app) { return app.state().try_get<AccountsState>(); }

// Nothing is stored: forget what belonged to the last user, and retire a leftover legacy key.
base::Awaitable<SessionResult> clean_up_signed_out(AccountsState& state) {
  // Comes before the legacy key steps, since a failing store task there ends the coroutine early
  // and would leave the last user's data behind.
  state.set_cached_session(std::nullopt);
  state.files().delete_stored_email();
  state.files().delete_profile_cache();
  platform::CredentialStore* store = &state.store();
  auto legacy = co_await keychain_task([store] { return read_legacy_api_key(*store); });
  if (!legacy) co_return std::unexpected(SessionError::other(std::move(legacy.error())));
  if (*legacy) {
    // Revoked at the servers before the local copy goes. The outcome is ignored, so an unreachable
    // server does not keep the key in the store.
    co_await revoke_legacy_api_key(std::move(**legacy));
    auto deleted = co_await keychain_task([store] { delete_legacy_api_key(*store); });
    if (!deleted) co_return std::unexpected(SessionError::other(std::move(deleted.error())));
  }
  // Even a complete clean-up ends in an error, so callers can return this result directly as their
  // own.
  co_return std::unexpected(SessionError::not_signed_in());
}

// One exchange at the token service; what it gives is stored and cached. The caller holds the
// session lock.
base::Awaitable<SessionResult> refresh_and_keep(AccountsState& state, NativeSession stored) {
  platform::CredentialStore* store = &state.store();
  base::HttpClient client = auth_http_client();
  SessionResult refreshed = co_await refresh_id_token(client, std::move(stored), state.clock());
  // The error keeps its kind, which ensure_fresh_session needs to decide on its fallback. Store
  // and cache are unchanged at this point.
  if (!refreshed) co_return refreshed;
  // The task borrows the session from this coroutine's frame, which stays in place while the
  // co_await below is pending.
  const NativeSession* renewed = &*refreshed;
  auto written = co_await keychain_task([store, renewed] { return write_native_session(*store, *renewed); });
  // The task can fail, and so can the write inside it. Either way the cache is left as it was.
  if (!written) co_return std::unexpected(SessionError::other(std::move(written.error())));
  if (!*written) co_return std::unexpected(SessionError::other(std::move(written->error())));
  // Follows the write, so the cache does not get ahead of the store.
  state.set_cached_session(*refreshed);
  co_return refreshed;
}

// A server can refuse a token long before its expiry, so the time left is not enough: the token
// must also differ from the refused one. With now = 1000, an expiry of 1300 is too close and 1301
// will do.
bool usable_instead_of(const NativeSession& session, std::string_view refused, std::int64_t now) {
  return !session.id_token.empty() && session.id_token != refused && session.expires_at > now + kRefreshMarginSeconds;
}

}  // namespace

// The lock lasts as long as the returned guard, so callers keep it in a named local.
base::Awaitable<SessionGuard> lock_session(AccountsState& state) { return state.session_lock().async_lock(); }

// Applies no 300 s margin, unlike the checks that decide on a refresh: at now = 1000 an expiry of
// 1001 is kept and one of 1000 dropped.
std::optional<NativeSession> keep_unexpired_session(std::optional<NativeSession> session, std::int64_t now) {
  if (!session || session->id_token.empty() || session->expires_at <= now) return std::nullopt;
  return session;
}

namespace {

// The session the credential store holds (nullopt when none), or why it could not be read.
base::Awaitable<std::expected<std::optional<NativeSession>, SessionError>> read_stored_session(AccountsState& state) {
  platform::CredentialStore* store = &state.store();
  auto read = co_await keychain_task([store] { return read_native_session(*store); });
  // Folds two layers of failure into one. A failed task becomes Other, while the read's own error
  // keeps its kind, so a broken entry arrives as Expired.
  if (!read) co_return std::unexpected(SessionError::other(std::move(read.error())));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  co_return std::move(**read);
}

}  // namespace

// The guard is not read; asking for it makes the caller show that it holds the lock.
base::Awaitable<SessionResult> ensure_fresh_session(AccountsState& state, const SessionGuard& /*held*/) {
  std::optional<NativeSession> cached = state.cached_session();
  // Exactly 300 s left is already too little. `cached` is moved from only on this return, so it is
  // still intact for the fallback at the end.
  if (cached && cached->expires_at > state.now() + kRefreshMarginSeconds) co_return std::move(*cached);

  auto reading = read_stored_session(state);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<NativeSession> stored = std::move(*read);
  // An empty store means signed out, even if the cache still holds a session in its last 300 s;
  // the clean-up drops that one as well.
  if (!stored) co_return co_await clean_up_signed_out(state);

  // With an empty cache, a stored session with enough time left is taken over here without a
  // request.
  if (!stored->id_token.empty() && stored->expires_at > state.now() + kRefreshMarginSeconds) {
    state.set_cached_session(stored);
    co_return std::move(*stored);
  }

  // `stored` is given away here, so the fallback below has only `cached` to work with.
  SessionResult refreshed = co_await refresh_and_keep(state, std::move(*stored));
  if (refreshed) co_return refreshed;
  // With 120 s left on the cached token the caller still gets it; with none left the error goes
  // out. The clock is read again because the exchange itself took time. Expired gets no such
  // fallback, as there the service has turned the refresh down.
  if (refreshed.error().kind == SessionError::Kind::Unreachable) {
    // While the token service is out of reach, a token that still works is better than none.
    if (auto kept = keep_unexpired_session(std::move(cached), state.now())) co_return std::move(*kept);
  }
  co_return refreshed;
}

// The co_await stays in this frame so that the guard outlives the whole check and refresh. The
// caller receives the session with the lock free again.
base::Awaitable<SessionResult> lock_fresh_session(AccountsState& state) {
  SessionGuard guard = co_await lock_session(state);
  co_return co_await ensure_fresh_session(state, guard);
}

base::Awaitable<SessionResult> session_with_fresh_token(AccountsState& state) { return lock_fresh_session(state); }

// `refused` is taken by value because it is needed again after several awaits.
base::Awaitable<SessionResult> session_replacing_token(AccountsState& state, std::string refused) {
  SessionGuard guard = co_await lock_session(state);
  // A caller refused the same token that got the lock first has replaced it already.
  std::optional<NativeSession> cached = state.cached_session();
  if (cached && usable_instead_of(*cached, refused, state.now())) co_return std::move(*cached);

  auto reading = read_stored_session(state);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<NativeSession> stored = std::move(*read);
  if (!stored) co_return co_await clean_up_signed_out(state);
  // The store gets the same test before a request is spent. If it still holds the refused token,
  // the exchange follows however much time that token has left.
  if (usable_instead_of(*stored, refused, state.now())) {
    state.set_cached_session(stored);
    co_return std::move(*stored);
  }
  // The refused token is no use even while the token service is out of reach.
  co_return co_await refresh_and_keep(state, std::move(*stored));
}

base::Awaitable<SessionResult> refresh_id_token(const base::HttpClient& client, NativeSession session,
                                                const base::Clock& clock) {
  // The key becomes part of the query string, so it is encoded to keep reserved characters from
  // breaking the URL.
  base::HttpRequest request = base::HttpRequest::post(firebase_secure_token_base() + "/v1/token?key=" +
                                                      base::form_urlencode_byte_string(session.firebase_api_key));
  request.form_body({{"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token}});
  auto response = co_await client.async_send(std::move(request));
  if (!response) co_return std::unexpected(SessionError::unreachable());

  int status = response->status;
  if (status < 200 || status > 299) {
    // These answers mean the refresh was turned down, and only a new sign-in helps. Others, such
    // as 500 or 429, count as Unreachable, so a cached token that has not expired can still be
    // used.
    if (status == 400 || status == 401 || status == 403) co_return std::unexpected(SessionError::expired());
    co_return std::unexpected(SessionError::unreachable());
  }
  base::Json reply = base::Json::parse(response->body, nullptr, false);
  // Malformed JSON yields a discarded value here instead of an exception.
  if (reply.is_discarded()) co_return std::unexpected(SessionError::expired());
  auto renewed = session_from_token_response(reply, session.firebase_api_key, unix_now(clock));
  if (!renewed) co_return std::unexpected(SessionError::expired());
  // A reply for somebody else is never taken as this user's session.
  if (renewed->uid != session.uid) co_return std::unexpected(SessionError::expired());
  co_return std::move(*renewed);
}

// The two requests run one after the other with a 5 s timeout each, so dead hosts can hold up the
// caller for about 10 s, and with it the session lock that both callers in the accounts code hold.
base::Awaitable<void> revoke_legacy_api_key(std::string key) {
  base::HttpClientOptions options;
  options.timeout = 5s;
  base::HttpClient client(std::move(options));
  for (bool dev : {false, true}) {
    base::HttpRequest request = base::HttpRequest::del(auth_base_url(dev) + "/profile/apiKey");
    request.bearer(key);
    (void)co_await client.async_send(std::move(request));
  }
}

// Reduces the error to its sentence. A caller that has to tell the kinds apart uses
// session_with_fresh_token.
base::Awaitable<std::expected<std::string, std::string>> current_id_token(AccountsState& state) {
  SessionResult session = co_await lock_fresh_session(state);
  if (!session) co_return std::unexpected(session_error_message(session.error()));
  co_return std::move(session->id_token);
}

// Both values come from one session. Fetched by two separate calls, they could straddle a sign-in
// and belong to different users.
base::Awaitable<std::expected<IdTokenAndUid, std::string>> current_id_token_and_uid(AccountsState& state) {
  SessionResult session = co_await lock_fresh_session(state);
  if (!session) co_return std::unexpected(session_error_message(session.error()));
  co_return IdTokenAndUid{std::move(session->id_token), std::move(session->uid)};
}

// `refused` has to be the token that was actually sent. Given a newer one, this would exchange a
// token that nobody refused.
base::Awaitable<std::expected<IdTokenAndUid, std::string>> replacement_id_token_and_uid(AccountsState& state,
                                                                                       std::string refused) {
  SessionResult session = co_await session_replacing_token(state, std::move(refused));
  if (!session) co_return std::unexpected(session_error_message(session.error()));
  co_return IdTokenAndUid{std::move(session->id_token), std::move(session->uid)};
}

base::Awaitable<std::expected<std::string, std::string>> session_for_user(AccountsState& state,
                                                                          std::string expected_uid) {
  SessionResult session = co_await session_with_fresh_token(state);
  if (!session) co_return std::unexpected(session_error_message(session.error()));
  // An empty uid matches nobody, so work without a known owner is not done under whoever is signed
  // in. The check uses the very session whose token is returned.
  if (expected_uid.empty() || expected_uid != session->uid) co_return std::unexpected(std::string(kDifferentAccount));
  co_return std::move(session->id_token);
}

base::Awaitable<std::expected<std::string, std::string>> current_id_token(platform::App& app) {
  auto state = accounts_of(app);
  if (!state) co_return std::unexpected(std::string(kNoAccountsState));
  // Awaited here because the inner coroutine holds only a reference; `state` must stay in this
  // frame until it is done.
  co_return co_await current_id_token(*state);
}

base::Awaitable<std::expected<IdTokenAndUid, std::string>> current_id_token_and_uid(platform::App& app) {
  auto state = accounts_of(app);
  if (!state) co_return std::unexpected(std::string(kNoAccountsState));
  co_return co_await current_id_token_and_uid(*state);
}

base::Awaitable<std::expected<IdTokenAndUid, std::string>> replacement_id_token_and_uid(platform::App& app,
                                                                                       std::string refused) {
  auto state = accounts_of(app);
  if (!state) co_return std::unexpected(std::string(kNoAccountsState));
  co_return co_await replacement_id_token_and_uid(*state, std::move(refused));
}

base::Awaitable<SessionResult> session_with_fresh_token(platform::App& app) {
  auto state = accounts_of(app);
  // Wrapped as Other, since this overload reports a SessionError where its neighbours report plain
  // text.
  if (!state) co_return std::unexpected(SessionError::other(std::string(kNoAccountsState)));
  co_return co_await session_with_fresh_token(*state);
}

base::Awaitable<std::expected<std::string, std::string>> session_for_user(platform::App& app,
                                                                          std::string expected_uid) {
  auto state = accounts_of(app);
  if (!state) co_return std::unexpected(std::string(kNoAccountsState));
  co_return co_await session_for_user(*state, std::move(expected_uid));
}

}  // namespace zorvi::accounts
