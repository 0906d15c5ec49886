// The commands with which the front end reads and checks the signed-in state, and abandons a
// sign-in.
#include "accounts/accounts_state.h"
#include "accounts/auth_service.h"
#include "accounts/keychain_task.h"
#include "accounts/module.h"
#include "accounts/session_freshness.h"
#include "accounts/session_store.h"
#include "accounts/sign_in_completion.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using accounts::AccountsState;
using platform::Json;

namespace {
// Sent when no profile is on disk for the user, so a failed fetch with an earlier copy at hand
// does not produce it.
constexpr std::string_view kProfileFetchFailed = "Profile fetch failed";
}

// Reads the file without the session lock and checks no session, so it answers at once even while
// a refresh is running. No stored address is an answer of null, not an error.
ZORVI_ASYNC_COMMAND(get_stored_email) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  auto email = state->files().read_stored_email();
  request.reply.resolve(email ? Json(*email) : Json(nullptr));
  co_return;
}

// The value handed out is the user's ID token, refreshed first when 300 s or less of it remain.
ZORVI_ASYNC_COMMAND(get_stored_api_key) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  request.reply.answer(co_await accounts::current_id_token(*state));
}

// Token, address and uid come from one moment: the lock stays held from the freshness check until
// the address has been read.
ZORVI_ASYNC_COMMAND(get_stored_session) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  // The address is read under the same lock, so it belongs to the same moment as the session.
  accounts::SessionGuard guard = co_await accounts::lock_session(*state);
  // This can go out to the token service while the lock is held; other session commands wait for
  // it.
  auto session = co_await accounts::ensure_fresh_session(*state, guard);
  if (!session) {
    guard.unlock();
    request.reply.reject(accounts::session_error_message(session.error()));
    co_return;
  }
  // Token and uid are both strings, so reordering the struct's fields would still compile and swap
  // them here.
  accounts::StoredSessionInfo info{session->id_token, state->files().read_stored_email(), session->uid};
  guard.unlock();
  request.reply.resolve(info.to_json());
}

// Needs only the uid of the stored session, so it neither refreshes nor takes the lock, and it
// works offline and with an expired token.
ZORVI_ASYNC_COMMAND(get_stored_profile) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  platform::CredentialStore* store = &state->store();
  auto read = co_await accounts::keychain_task([store] { return accounts::read_native_session(*store); });
  // Three layers are peeled off: the keychain task failed, the entry could not be read or is
  // broken, or nothing is stored. Each of them is answered with null.
  if (!read || !*read || !**read) {
    request.reply.resolve(nullptr);
    co_return;
  }
  auto profile = state->files().read_profile_cache((***read).uid);
  request.reply.resolve(profile ? Json(*profile) : Json(nullptr));
}

// Tells the front end "valid", "invalid" or "offline" for the current session. It rejects when
// nobody is signed in.
ZORVI_ASYNC_COMMAND(verify_session) {
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  auto session = co_await accounts::lock_fresh_session(*state);
  if (!session) {
    using Kind = accounts::SessionError::Kind;
    // Only Expired is reported as "invalid". The default covers Unreachable and Other, so trouble
    // with the keychain reads as "offline" and not as a bad session.
    switch (session.error().kind) {
      case Kind::NotSignedIn: request.reply.reject(accounts::kNotSignedIn); break;
      case Kind::Expired: request.reply.resolve(std::string(accounts::session_status_text(accounts::SessionStatus::Invalid))); break;
      default: request.reply.resolve(std::string(accounts::session_status_text(accounts::SessionStatus::Offline))); break;
    }
    co_return;
  }
  // lock_fresh_session has let go of the lock by now, so the profile request holds up no other
  // session command. A token that passed the local check can still turn out "invalid" here, when
  // the server answers 401.
  auto status = co_await accounts::fetch_profile(state->files(), session->id_token, accounts::auth_base_url(dev),
                                                 session->uid, std::nullopt);
  request.reply.resolve(std::string(accounts::session_status_text(status)));
}

ZORVI_ASYNC_COMMAND(refresh_profile) {
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  auto current = co_await accounts::current_id_token_and_uid(*state);
  if (!current) {
    request.reply.reject(current.error());
    co_return;
  }
  (void)co_await accounts::fetch_profile(state->files(), current->id_token, accounts::auth_base_url(dev), current->uid,
                                         std::nullopt);
  // What is on disk now: the new profile, or this user's earlier one when the fetch failed.
  auto profile = state->files().read_profile_cache(current->uid);
  // A failed fetch alone is no error. Offline with an earlier profile for this uid, the command
  // resolves with that copy; without one it rejects.
  if (!profile) {
    request.reply.reject(kProfileFetchFailed);
    co_return;
  }
  request.reply.resolve(Json(*profile));
}

// Signs out only if the stored session belongs to `uid`, so a late abort cannot remove the session
// of somebody who has signed in since.
ZORVI_ASYNC_COMMAND(auth_abort_login) {
  ZORVI_CO_TRY_READ(request, uid, platform::read_argument<std::string>(request, "uid"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  // Held over the read, the comparison and the deletes. Otherwise a sign-in or refresh could store
  // another session between the check and the delete.
  accounts::SessionGuard guard = co_await accounts::lock_session(*state);
  platform::CredentialStore* store = &state->store();
  auto read = co_await accounts::keychain_task([store] { return accounts::read_native_session(*store); });
  // First the failure of the task itself, then that of the read inside it. In both cases nothing
  // has been deleted.
  if (!read) {
    guard.unlock();
    request.reply.reject(read.error());
    co_return;
  }
  if (!*read) {
    guard.unlock();
    request.reply.reject(accounts::session_error_message(read->error()));
    co_return;
  }
  // Nothing to abort counts as success: with "b" stored, an abort for "a" resolves with null and
  // leaves the session, the address and the profile of "b" in place.
  if (!**read || (***read).uid != uid) {
    guard.unlock();
    request.reply.resolve(nullptr);
    co_return;
  }
  auto deleted = co_await accounts::keychain_task([store] {
    accounts::delete_native_session(*store);
    accounts::delete_legacy_api_key(*store);
  });
  if (!deleted) {
    guard.unlock();
    request.reply.reject(deleted.error());
    co_return;
  }
  // Cleared only after the store task has run. If that task fails, the cached session, the address
  // and the profile stay as they were.
  state->set_cached_session(std::nullopt);
  state->files().delete_stored_email();
  state->files().delete_profile_cache();
  guard.unlock();
  request.reply.resolve(nullptr);
}

}  // namespace zorvi::commands
