#pragma once
// The only way to the signed-in user's bearer ID token: served from the cache while more than
// 300 s of it remain, else refreshed at the secure-token service under the session lock, so
// that any number of concurrent callers cause one refresh.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts_state.h"
#include "accounts/native_session.h"
#include "accounts/session_error.h"
#include "base/co.h"
#include "base/http.h"
#include "platform/app.h"

namespace zorvi::accounts {

inline constexpr std::int64_t kRefreshMarginSeconds = 300;
inline constexpr std::string_view kDifferentAccount = "This recording belongs to a different signed-in account.";

using SessionGuard = base::AsyncMutex::Guard;
using SessionResult = std::expected<NativeSession, SessionError>;

base::Awaitable<SessionGuard> lock_session(AccountsState& state);

// Keeps the session only if it has an ID token that has not expired at `now`.
std::optional<NativeSession> keep_unexpired_session(std::optional<NativeSession> session, std::int64_t now);

// The caller holds the session lock (`guard`).
base::Awaitable<SessionResult> ensure_fresh_session(AccountsState& state, const SessionGuard& guard);
// Takes the session lock for one ensure_fresh_session.
base::Awaitable<SessionResult> lock_fresh_session(AccountsState& state);
base::Awaitable<SessionResult> session_with_fresh_token(AccountsState& state);

// For a bearer token the server refused: a session with another token, whatever the cache says.
// Under the session lock, so callers refused the same token cause one exchange at the token
// service; the first refreshes, the others get what it stored.
base::Awaitable<SessionResult> session_replacing_token(AccountsState& state, std::string refused);

// One secure-token exchange; neither the cache nor the store changes.
base::Awaitable<SessionResult> refresh_id_token(const base::HttpClient& client, NativeSession session,
                                                const base::Clock& clock);

// DELETE "/profile/apiKey" on the production, then the development host; every outcome ignored.
base::Awaitable<void> revoke_legacy_api_key(std::string key);

struct IdTokenAndUid {
  std::string id_token;
  std::string uid;
};

base::Awaitable<std::expected<std::string, std::string>> current_id_token(AccountsState& state);
base::Awaitable<std::expected<IdTokenAndUid, std::string>> current_id_token_and_uid(AccountsState& state);
base::Awaitable<std::expected<std::string, std::string>> session_for_user(AccountsState& state, std::string expected_uid);
base::Awaitable<std::expected<IdTokenAndUid, std::string>> replacement_id_token_and_uid(AccountsState& state,
                                                                                       std::string refused);

// The same for other subsystems, through the application's registered state.
base::Awaitable<std::expected<std::string, std::string>> current_id_token(platform::App& app);
base::Awaitable<std::expected<IdTokenAndUid, std::string>> current_id_token_and_uid(platform::App& app);
base::Awaitable<SessionResult> session_with_fresh_token(platform::App& app);
base::Awaitable<std::expected<IdTokenAndUid, std::string>> replacement_id_token_and_uid(platform::App& app,
                                                                                       std::string refused);
base::Awaitable<std::expected<std::string, std::string>> session_for_user(platform::App& app, std::string expected_uid);

}  // namespace zorvi::accounts
