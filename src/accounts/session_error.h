/*
 * Pairs a failure's kind with a text that only Other carries; the factories keep to that pairing,
 * and callers branch on the kind.
 */
#pragma once
// Why no usable session could be had, and the sentence the user sees for it.
#include <string>
#include <string_view>

namespace zorvi::accounts {

inline constexpr std::string_view kNotSignedIn = "Not signed in";
inline constexpr std::string_view kSessionExpired = "Your session has expired. Sign in again.";
inline constexpr std::string_view kCouldNotReachZorvi = "Couldn't reach Zorvi. Check your connection and try again.";
inline constexpr std::string_view kKeychainTaskFailed = "Keychain task failed: ";

struct SessionError {
  // The kind steers control too: after a failed refresh, Unreachable lets ensure_fresh_session
  // fall back on an unexpired cached token, while Expired does not.
  enum class Kind { NotSignedIn, Expired, Unreachable, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static SessionError not_signed_in() { return {Kind::NotSignedIn, {}}; }
  static SessionError expired() { return {Kind::Expired, {}}; }
  static SessionError unreachable() { return {Kind::Unreachable, {}}; }
  // The text reaches the user unchanged, so it has to be readable on its own.
  static SessionError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Compares the text as well, so two Other errors with different texts are unequal.
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

std::string session_error_message(const SessionError& error);

}  // namespace zorvi::accounts
