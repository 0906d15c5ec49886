// Signing out, and registering the desktop's sign-in as a session of the authentication service.
#include "accounts/accounts_state.h"
#include "accounts/auth_service.h"
#include "accounts/keychain_task.h"
#include "accounts/module.h"
#include "accounts/session_freshness.h"
#include "accounts/session_store.h"
#include "accounts/sign_in_completion.h"
#include "accounts/sign_out.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using accounts::AccountsState;

namespace {
constexpr std::string_view kSessionIdClaim = "zorviSessionId";
constexpr std::chrono::seconds kRegistrationLimit{10};

// Keeps control bytes out of the bearer header: a line break or DEL fails, a tab passes. The loop
// variable must be unsigned, since with a signed char a byte such as 0xC3 would be negative and
// count as below 0x20.
bool fits_in_header(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}
}  // namespace

ZORVI_ASYNC_COMMAND(auth_sign_out) {
  ZORVI_CO_TRY_READ(request, uid, platform::read_optional_argument<std::string>(request, "uid"));
  ZORVI_CO_TRY_READ(request, api_key, platform::read_optional_argument<std::string>(request, "apiKey"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, all, platform::read_optional_argument<bool>(request, "all"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  // The detached job outlives this command, so it gets shared ownership of the state instead of
  // the borrowed reference.
  std::shared_ptr<AccountsState> owned = app.state().try_get<AccountsState>();
  std::shared_ptr<accounts::BrowserBridgeStop> bridge = app.state().try_get<accounts::BrowserBridgeStop>();

  // Held from the read through the comparison to the deletion, so that a sign-in finishing
  // meanwhile cannot have its new session deleted in place of the old one.
  accounts::SessionGuard guard = co_await accounts::lock_session(*state);
  platform::CredentialStore* store = &state->store();
  // The result has two layers: the outer error means the keychain task itself failed, the inner
  // one that the entry could not be read. A successful read may still hold no session.
  auto read = co_await accounts::keychain_task([store] { return accounts::read_native_session(*store); });
  if (!read || !*read) {
    std::string text = !read ? read.error() : accounts::session_error_message(read->error());
    state->files().delete_stored_email();
    // The address and profile go in both failure cases, but the keychain entries and the cached
    // session only when the task ran and the entry proved unreadable.
    state->files().delete_profile_cache();
    // An entry that cannot be read is not left behind to fail every later sign-in check.
    if (read) {
      (void)co_await accounts::keychain_task([store] {
        accounts::delete_native_session(*store);
        accounts::delete_legacy_api_key(*store);
      });
      state->set_cached_session(std::nullopt);
    }
    guard.unlock();
    request.reply.reject(text);
    co_return;
  }

  // Starts without a session. If the request named a different one, it stays that way: local data
  // is untouched, and the job only stops the browser bridge.
  accounts::SignOutJob job{.dev = dev, .all = all.value_or(false)};
  std::optional<accounts::NativeSession> stored = std::move(**read);
  if (accounts::session_matches_token(uid, api_key, stored)) {
    // Must come before the cache is cleared on the next line. The stored copy lacks an ID token,
    // which the cached one can supply, sparing the job a refresh.
    if (stored) job.session = state->prefer_cached_session(std::move(*stored));
    state->set_cached_session(std::nullopt);
    state->files().delete_stored_email();
    state->files().delete_profile_cache();
    auto deleted = co_await accounts::keychain_task([store] {
      accounts::delete_native_session(*store);
      accounts::delete_legacy_api_key(*store);
    });
    if (!deleted) {
      guard.unlock();
      request.reply.reject(deleted.error());
      co_return;
    }
  }
  // Taken before the unlock, so a sign-in that completes afterwards changes the count and the job
  // gives up.
  job.generation = state->sign_in_generation().load();
  guard.unlock();

  // The reply does not wait for the server: the local sign-out is already done, and the job's
  // retries can take minutes.
  auto task = accounts::background_sign_out(owned, std::move(bridge), std::move(job), state->clock());
  base::spawn_detached(base::Runtime::global().io_context(), std::move(task));
  request.reply.resolve(nullptr);
}

// Trades the current session for one that carries the session claim. The network requests run
// before the guard below is taken, so the stored session is read again afterwards and replaced
// only if it is still the one this began with.
ZORVI_ASYNC_COMMAND(auth_register_session) {
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));

  // Nearly every failure keeps the current session and answers as a success: registering is
  // an improvement, never a reason to sign out.
  auto current = co_await accounts::lock_fresh_session(*state);
  // A token that already has the claim is registered, which makes repeated calls harmless: they
  // answer here without a request.
  if (!current || accounts::jwt_string_claim(current->id_token, kSessionIdClaim) ||
      !fits_in_header(current->id_token)) {
    request.reply.resolve(nullptr);
    co_return;
  }
  base::HttpClient client(base::HttpClientOptions{.timeout = kRegistrationLimit});
  base::HttpRequest registration = base::HttpRequest::post(accounts::auth_base_url(dev) + "/auth/sessions/register");
  registration.bearer(current->id_token);
  registration.header(std::string(accounts::kClientHeaderName), accounts::client_header_value());
  auto response = co_await client.async_send(std::move(registration));
  if (!response || response->status < 200 || response->status > 299) {
    request.reply.resolve(nullptr);
    co_return;
  }
  // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object, so
  // the lookup is skipped and the check below answers.
  base::Json reply = base::Json::parse(response->body, nullptr, false);
  auto token = reply.is_object() ? reply.find("token") : reply.end();
  if (reply.is_discarded() || !reply.is_object() || token == reply.end() || !token->is_string()) {
    request.reply.resolve(nullptr);
    co_return;
  }
  auto fresh = co_await accounts::sign_in_with_custom_token(client, current->firebase_api_key,
                                                            token->get<std::string>(), state->clock());
  // The replacement must belong to the same user and carry the claim; without the claim the next
  // call would register all over again.
  if (!fresh || fresh->uid != current->uid || !accounts::jwt_string_claim(fresh->id_token, kSessionIdClaim)) {
    request.reply.resolve(nullptr);
    co_return;
  }

  accounts::SessionGuard guard = co_await accounts::lock_session(*state);
  platform::CredentialStore* store = &state->store();
  auto read = co_await accounts::keychain_task([store] { return accounts::read_native_session(*store); });
  if (!read || !*read) {
    std::string text = !read ? read.error() : accounts::session_error_message(read->error());
    guard.unlock();
    request.reply.reject(text);
    co_return;
  }
  // Someone signed out, or another sign-in or refresh replaced the session meanwhile.
  if (!**read || (***read).refresh_token != current->refresh_token) {
    // The refresh token identifies the session here. Writing after a mismatch would bring back a
    // signed-out session or overwrite a newer one.
    guard.unlock();
    request.reply.resolve(nullptr);
    co_return;
  }
  // A plain pointer is enough for the task, because this coroutine keeps the session in its frame
  // and stays suspended until the write is over.
  const accounts::NativeSession* registered = &*fresh;
  auto written = co_await accounts::keychain_task([store, registered] {
    return accounts::write_native_session(*store, *registered);
  });
  if (!written || !*written) {
    std::string text = !written ? written.error() : written->error();
    guard.unlock();
    request.reply.reject(text);
    co_return;
  }
  // Cached only after the write succeeded, so a failed write leaves the earlier session in both
  // places.
  state->set_cached_session(*fresh);
  guard.unlock();
  request.reply.resolve(nullptr);
}

}  // namespace zorvi::commands
