/*
 * Turns a custom token into a stored session and keeps the user's profile on disk. The token is
 * exchanged at Firebase first; finish_native_sign_in then stores and caches the session under the
 * session lock, drops the old profile, retires the legacy key and fetches the new profile.
 * fetch_profile also serves later checks, as it maps the server's answer to a SessionStatus while
 * it updates the profile cache. Once the session is stored, later failures do not undo the
 * sign-in.
 */
#include "accounts/sign_in_completion.h"

#include "accounts/auth_service.h"
#include "accounts/keychain_task.h"
#include "accounts/session_freshness.h"
#include "accounts/session_store.h"
#include "base/url_encoding.h"

namespace zorvi::accounts {

std::string_view session_status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Valid: return "valid";
    case SessionStatus::Invalid: return "invalid";
    case SessionStatus::Offline: break;
  }
  return "offline";
}

platform::OrderedJson NativeSignInResult::to_json() const {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["apiKey"] = api_key;
  out["uid"] = uid;
  return out;
}

platform::OrderedJson StoredSessionInfo::to_json() const {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["apiKey"] = api_key;
  // The key is present in either case, with null standing for no address.
  out["email"] = email ? platform::OrderedJson(*email) : platform::OrderedJson(nullptr);
  out["uid"] = uid;
  return out;
}

base::Awaitable<std::expected<NativeSession, std::string>> sign_in_with_custom_token(const base::HttpClient& client,
                                                                                     std::string firebase_api_key,
                                                                                     std::string sign_in_token,
                                                                                     const base::Clock& clock) {
  // Without a key the request could not succeed, so this ends before the network is used.
  if (firebase_api_key.empty()) co_return std::unexpected(std::string(kFirebaseNotConfigured));
  base::HttpRequest request =
      base::HttpRequest::post(firebase_identity_toolkit_base() + "/v1/accounts:signInWithCustomToken?key=" +
                              base::form_urlencode_byte_string(firebase_api_key));
  base::Json body;
  body["token"] = sign_in_token;
  // Asks Firebase for a refresh token along with the ID token; refresh_id_token depends on having
  // one.
  body["returnSecureToken"] = true;
  request.json_body(body);
  auto response = co_await client.async_send(std::move(request));
  if (!response) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(status_error_message(response->status, kSignInFailed));
  base::Json reply = base::Json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(kUnexpectedFirebaseResponse));
  co_return session_from_custom_token_response(reply, firebase_api_key, unix_now(clock));
}

// Order matters throughout: the store comes first, then the cache, then the files, and the
// requests to the servers last.
base::Awaitable<std::expected<void, std::string>> finish_native_sign_in(AccountsState& state, NativeSession session,
                                                                        std::string auth_base,
                                                                        std::optional<std::string> email,
                                                                        std::optional<std::string> picture) {
  // Kept to the end, over the network calls too, so a command waiting for the lock sees the new
  // session together with its own address and profile.
  SessionGuard guard = co_await lock_session(state);
  platform::CredentialStore* store = &state.store();
  const AccountFiles& files = state.files();

  const NativeSession* signed_in = &session;
  auto written = co_await keychain_task([store, signed_in] { return write_native_session(*store, *signed_in); });
  // On either failure the sign-in ends with the cache and the files untouched.
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  state.set_cached_session(session);

  // The user's picture survives a new sign-in of the same user whose profile lacks one.
  std::optional<std::string> previous_picture;
  // Has to run before the delete below, which takes the old picture with it.
  if (auto old = files.read_profile_cache(session.uid)) {
    if (auto it = old->find("avatarUrl"); it != old->end() && it->is_string()) previous_picture = it->get<std::string>();
  }
  files.delete_profile_cache();
  // get_stored_email reads without the lock, so the earlier address must not stay visible while
  // the profile loads. A given address simply replaces the file's content further down.
  if (!email) files.delete_stored_email();
  // Goes up only once the session is stored and cached, so a failed attempt leaves the number
  // alone.
  state.sign_in_generation().fetch_add(1);

  // Retiring a leftover legacy key is best effort: the new session is stored and current
  // already, so a store task that fails here does not undo the sign-in.
  auto legacy = co_await keychain_task([store] { return read_legacy_api_key(*store); });
  if (legacy && *legacy) co_await revoke_legacy_api_key(std::move(**legacy));
  (void)co_await keychain_task([store] { delete_legacy_api_key(*store); });

  if (email) files.write_stored_email(*email);
  // The user's earlier picture goes before the one handed in. It has to travel as the fallback
  // because the cached profile that held it has been deleted by now.
  std::optional<std::string> fallback = previous_picture ? previous_picture : picture;
  (void)co_await fetch_profile(files, session.id_token, std::move(auth_base), session.uid, std::move(fallback));
  // With no address handed in, the one in the profile just fetched is used. If the fetch failed or
  // the profile has no "email" string, no address is kept.
  if (!email) {
    auto profile = files.read_profile_cache(session.uid);
    // Points into `profile`, so it must not outlive it.
    const base::Json* address = nullptr;
    if (profile) {
      if (auto it = profile->find("email"); it != profile->end() && it->is_string()) address = &*it;
    }
    if (address) files.write_stored_email(address->get_ref<const std::string&>());
    else files.delete_stored_email();
  }
  co_return std::expected<void, std::string>{};
}

base::Awaitable<SessionStatus> fetch_profile(const AccountFiles& files, std::string id_token, std::string auth_base,
                                             std::string uid, std::optional<std::string> fallback_picture) {
  base::HttpClient client = auth_http_client();
  base::HttpRequest request = base::HttpRequest::get(auth_base + "/profile");
  request.bearer(id_token);
  auto response = co_await client.async_send(std::move(request));
  // No answer says nothing about the token, and the cached profile stays.
  if (!response) co_return SessionStatus::Offline;

  int status = response->status;
  if (status >= 200 && status <= 299) {
    base::Json profile = base::Json::parse(response->body, nullptr, false);
    // A 2xx status already shows that the token was accepted. An unreadable body only means that
    // the cached profile is not replaced.
    if (profile.is_discarded()) co_return SessionStatus::Valid;
    if (profile.is_object()) {
      auto avatar = profile.find("avatarUrl");
      // A missing, null or empty "avatarUrl" counts as no picture.
      bool has_picture = avatar != profile.end() && avatar->is_string() && !avatar->get_ref<const std::string&>().empty();
      if (!has_picture) {
        std::optional<std::string> replacement;
        if (auto cached = files.read_profile_cache(uid)) {
          if (auto it = cached->find("avatarUrl"); it != cached->end() && it->is_string())
            replacement = it->get<std::string>();
        }
        // The picture cached for this uid goes first; the caller's fallback is used only when
        // there is none.
        if (!replacement) replacement = std::move(fallback_picture);
        if (replacement) profile["avatarUrl"] = std::move(*replacement);
      }
      // Records whose profile this is, as the cache is later read by uid.
      profile["ownerUid"] = uid;
    }
    files.write_profile_cache(profile);
    co_return SessionStatus::Valid;
  }
  // Only a 404 is judged by its body as well; for the other statuses the number is enough.
  if (status == 404) co_return profile_reply_status(404, response->body, id_token);
  co_return profile_reply_status(status, {}, id_token);
}

// Decides whether an answer condemns the token. 401 does so for any token, while 500 gives
// Offline.
SessionStatus profile_reply_status(int status, std::string_view body, std::string_view token) {
  if (status >= 200 && status <= 299) return SessionStatus::Valid;
  if (status == 401) return SessionStatus::Invalid;
  // A 404 counts against the token only if it is a legacy key and the message says "not found".
  // For an ID token a 404 ends as Offline.
  if (status == 404 && token.starts_with(kLegacyApiKeyPrefix)) {
    base::Json reply = base::Json::parse(body, nullptr, false);
    if (!reply.is_discarded() && reply.is_object()) {
      auto message = reply.find("message");
      if (message != reply.end() && message->is_string()) {
        // Only ASCII letters and the blank lower-case to the letters of "not found", so ASCII
        // lower-casing finds exactly what full Unicode lower-casing would.
        std::string lowered = message->get<std::string>();
        for (char& c : lowered)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // "User Not Found" becomes "user not found" and matches, wherever in the message the words
        // stand.
        if (lowered.find("not found") != std::string::npos) return SessionStatus::Invalid;
      }
    }
  }
  // What is left proves nothing about the token, so the session is not declared invalid.
  return SessionStatus::Offline;
}

}  // namespace zorvi::accounts
