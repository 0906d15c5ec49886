/*
 * Translates between the credential store's text entries and checked sessions, and handles the
 * legacy key kept beside them. A session read passes through the store's answer, parsing and
 * validation, in that order. Failures of the store turn into prefixed texts, while an unusable
 * entry turns into Expired. No lock is taken here, so callers that read the session in order to
 * change it hold the session lock.
 */
#include "accounts/session_store.h"

namespace zorvi::accounts {

namespace {
// A failure to open the store outranks the operation: a write that fails at Open reads "Keychain
// init failed: " and not "Keychain write failed: ".
std::string describe(const platform::CredentialError& error, std::string_view access_prefix) {
  std::string_view prefix = error.stage == platform::CredentialError::Stage::Open ? kKeychainInitFailed : access_prefix;
  return std::string(prefix) + error.description;
}
}  // namespace

std::expected<std::optional<NativeSession>, SessionError> read_native_session(platform::CredentialStore& store) {
  auto text = store.read(kCredentialService, kSessionEntry);
  if (!text) return std::unexpected(SessionError::other(describe(text.error(), kKeychainReadFailed)));
  // Nothing stored is a success holding an empty optional. ensure_fresh_session relies on the
  // difference, as it cleans up for this case but not for an error.
  if (!*text) return std::optional<NativeSession>{};
  // The reason is never shown: a broken entry means the user signs in again.
  auto session = parse_native_session(**text);
  if (!session) return std::unexpected(SessionError::expired());
  auto valid = validate_native_session(std::move(*session));
  if (!valid) return std::unexpected(SessionError::expired());
  return std::optional<NativeSession>(std::move(*valid));
}

std::expected<void, std::string> write_native_session(platform::CredentialStore& store, const NativeSession& session) {
  auto written = store.write(kCredentialService, kSessionEntry, serialize_native_session(session));
  if (!written) return std::unexpected(describe(written.error(), kKeychainWriteFailed));
  return {};
}

void delete_native_session(platform::CredentialStore& store) { (void)store.remove(kCredentialService, kSessionEntry); }

std::optional<std::string> read_legacy_api_key(platform::CredentialStore& store) {
  auto text = store.read(kCredentialService, kLegacyApiKeyEntry);
  // An empty entry counts as none, so no revocation goes out with an empty bearer token.
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  return std::move(**text);
}

void delete_legacy_api_key(platform::CredentialStore& store) {
  (void)store.remove(kCredentialService, kLegacyApiKeyEntry);
}

}  // namespace zorvi::accounts
