#pragma once
// The session and the legacy API key in the credential store. Each call blocks; async callers
// run it through keychain_task.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/native_session.h"
#include "accounts/session_error.h"
#include "platform/credential_store.h"

namespace zorvi::accounts {

inline constexpr std::string_view kCredentialService = "ai.kandro.desktop";
inline constexpr std::string_view kSessionEntry = "firebase_session_v1";
inline constexpr std::string_view kLegacyApiKeyEntry = "api_key";  // read and deleted, never written

inline constexpr std::string_view kKeychainInitFailed = "Keychain init failed: ";
inline constexpr std::string_view kKeychainReadFailed = "Keychain read failed: ";
inline constexpr std::string_view kKeychainWriteFailed = "Keychain write failed: ";

// A valid session, nothing stored, Expired for a broken or invalid entry (left as it is), or
// Other with the store's failure.
std::expected<std::optional<NativeSession>, SessionError> read_native_session(platform::CredentialStore& store);
std::expected<void, std::string> write_native_session(platform::CredentialStore& store, const NativeSession& session);
void delete_native_session(platform::CredentialStore& store);  // failures ignored

// A non-empty stored key, or nothing on every other outcome.
std::optional<std::string> read_legacy_api_key(platform::CredentialStore& store);
void delete_legacy_api_key(platform::CredentialStore& store);  // failures ignored

}  // namespace zorvi::accounts
