#pragma once
// The stored sign-in session: its record, its text form in the credential store, the ID-token
// fingerprint, JWT claims, and the sessions built from Firebase replies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvi::accounts {

struct NativeSession {
  std::uint8_t version = 1;
  std::string refresh_token;
  std::string id_token;  // only ever in memory; the stored text leaves it out
  std::string id_token_fingerprint;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string firebase_api_key;
  std::string uid;

  friend bool operator==(const NativeSession&, const NativeSession&) = default;
};

inline constexpr std::string_view kInvalidSession = "Stored desktop session is invalid";
inline constexpr std::string_view kNoUserId = "Firebase didn't return a user id.";
inline constexpr std::string_view kNoIdToken = "Firebase didn't return an ID token.";
inline constexpr std::string_view kNoRefreshToken = "Firebase didn't return a refresh token.";
inline constexpr std::string_view kInvalidLifetime = "Firebase returned an invalid session lifetime.";

inline constexpr std::int64_t kMaxSessionLifetime = 86400;

// Compact JSON of the six stored members in their fixed order; never the ID token.
std::string serialize_native_session(const NativeSession& session);

// The stored text: one object (unknown keys skipped, a repeated known key refused) or the
// seven-element array form, then only white space. The reason is for tests and logs, never the user.
std::expected<NativeSession, std::string> parse_native_session(std::string_view text);

std::expected<NativeSession, std::string> validate_native_session(NativeSession session);

// SHA-256 of the token, unpadded base64url: 43 characters.
std::string id_token_fingerprint(std::string_view id_token);

// A string claim of 1 to 128 bytes from the JWT's payload; the signature is not checked.
std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view name);

// `now` is Unix seconds; the session expires `expiresIn` seconds later.
std::expected<NativeSession, std::string> build_native_session(const base::Json& reply, std::string_view firebase_api_key,
                                                               std::string_view uid, std::int64_t now);
std::expected<NativeSession, std::string> session_from_token_response(const base::Json& reply,
                                                                      std::string_view firebase_api_key, std::int64_t now);
std::expected<NativeSession, std::string> session_from_custom_token_response(const base::Json& reply,
                                                                             std::string_view firebase_api_key,
                                                                             std::int64_t now);

}  // namespace zorvi::accounts
