#pragma once
// What the browser sign-ins share before and after their loopback wait: the PKCE values and
// random tokens, the query encoding of authorization URLs, and how one redirect request reads.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace zorvi::accounts {

inline constexpr std::string_view kLoopbackNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t kLoopbackReadBytes = 8192;

std::string loopback_redirect_uri(std::uint16_t port);  // "http://127.0.0.1:<port>"
inline constexpr std::string_view kSecureAuthorizationFailed = "Couldn't start secure authorization.";
// 32 secure random bytes, base64url: 43 characters; kSecureAuthorizationFailed when the source fails.
std::expected<std::string, std::string> random_url_token(const base::RandomSource& source = base::secure_random_bytes);
std::string pkce_challenge(std::string_view verifier);  // base64url(SHA-256(verifier))
// Unreserved bytes stay; every other byte becomes "%XX" (upper-case hex).
std::string encode_query_value(std::string_view text);

// The query pairs of the request's first line, still percent-encoded; a later key replaces an
// earlier one. The bytes are one read of at most kLoopbackReadBytes.
std::map<std::string, std::string> loopback_query(std::string_view request_bytes);

// Compares every byte whatever the first difference, so the time depends on the length only.
bool state_matches(std::string_view received, std::string_view expected);

// "%XX" decoded; when the result is not UTF-8, the raw value.
std::string decode_redirect_value(std::string_view raw);

struct RedirectOutcome {
  enum class Kind { NotARedirect, Code, Error } kind = Kind::NotARedirect;
  std::string text;  // the decoded code or error
};
// What one request means: a code, a provider error, or nothing usable (answered 404).
RedirectOutcome read_redirect(std::string_view request_bytes, const std::optional<std::string>& expected_state);

}  // namespace zorvi::accounts
