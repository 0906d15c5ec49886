#pragma once
// How every sign-in ends: the custom-token exchange for a Firebase session, the completion that
// stores it and makes it current, and the profile request that the session commands share.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_files.h"
#include "accounts/accounts_state.h"
#include "accounts/native_session.h"
#include "base/co.h"
#include "base/http.h"
#include "platform/json.h"

namespace zorvi::accounts {

inline constexpr std::string_view kFirebaseNotConfigured = "Firebase sign-in isn't configured yet.";
inline constexpr std::string_view kSignInFailed = "Sign-in failed. Try again.";
inline constexpr std::string_view kUnexpectedFirebaseResponse = "Unexpected response from Firebase.";

enum class SessionStatus { Valid, Invalid, Offline };
std::string_view session_status_text(SessionStatus status);  // "valid", "invalid", "offline"

struct NativeSignInResult {
  std::string api_key;  // the new ID token
  std::string uid;
  platform::OrderedJson to_json() const;  // {"apiKey", "uid"}
};

// The answer of get_stored_session.
struct StoredSessionInfo {
  std::string api_key;  // the session's ID token
  std::optional<std::string> email;
  std::string uid;
  platform::OrderedJson to_json() const;  // {"apiKey", "email" (or null), "uid"}
};

base::Awaitable<std::expected<NativeSession, std::string>> sign_in_with_custom_token(const base::HttpClient& client,
                                                                                     std::string firebase_api_key,
                                                                                     std::string sign_in_token,
                                                                                     const base::Clock& clock);

// Stores `session` and makes it current, all under the session lock; then the legacy key is
// retired (best effort), the address remembered and the profile fetched. Fails only when the
// session cannot be stored, and then nothing has changed.
base::Awaitable<std::expected<void, std::string>> finish_native_sign_in(AccountsState& state, NativeSession session,
                                                                        std::string auth_base,
                                                                        std::optional<std::string> email,
                                                                        std::optional<std::string> picture);

base::Awaitable<SessionStatus> fetch_profile(const AccountFiles& files, std::string id_token, std::string auth_base,
                                             std::string uid, std::optional<std::string> fallback_picture);

SessionStatus profile_reply_status(int status, std::string_view body, std::string_view token);

}  // namespace zorvi::accounts
