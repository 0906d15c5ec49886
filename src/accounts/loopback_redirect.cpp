/*
 * Prepares the values a browser sign-in sends out and reads the redirect that comes back.
 * Outgoing, it makes random tokens, PKCE challenges and percent-encoded query values. Incoming,
 * read_redirect has loopback_query split the request line into raw pairs, checks the state, and
 * only then decodes the error or code it returns. Nothing here keeps state between calls.
 */
#include "accounts/loopback_redirect.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "base/utf8_decode.h"

namespace zorvi::accounts {

std::string loopback_redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// An empty source function is treated as a failed one instead of being called. The source's own
// error text is dropped in favour of the fixed message.
std::expected<std::string, std::string> random_url_token(const base::RandomSource& source) {
  auto bytes = source ? source(32) : std::expected<std::string, std::string>(std::unexpected(std::string()));
  // Anything but all 32 bytes is no token: a short one would be guessable.
  if (!bytes || bytes->size() != 32) return std::unexpected(std::string(kSecureAuthorizationFailed));
  return base::base64url_encode(*bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  auto digest = base::sha256(verifier);
  return base::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// A space (0x20) becomes "%20", and "é", which is the two bytes C3 A9, becomes "%C3%A9". The loop
// variable is unsigned so that bytes from 0x80 up give table indexes from 0 to 15 and not negative
// ones.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {
// Whether the character at byte `i` is Unicode white space, and how many bytes it takes.
std::pair<bool, std::size_t> space_at(std::string_view text, std::size_t i) {
  auto step = base::utf8_step(text, i);
  return {base::is_unicode_whitespace(step.code_point), step.length};
}
}  // namespace

// For "GET /?code=a%20b&state=x HTTP/1.1" the target is "/?code=a%20b&state=x" and the result is
// code → "a%20b", state → "x". The bytes are made valid UTF-8 first, because the white space test
// steps through whole characters.
std::map<std::string, std::string> loopback_query(std::string_view request_bytes) {
  std::string text = base::utf8_lossy(request_bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  // The second token of the line split at runs of white space.
  std::size_t i = 0;
  // Advances `i` over a run of white space when `space` is true, or over a run of anything else
  // when it is false.
  auto skip = [&](bool space) {
    while (i < line.size()) {
      auto [is_space, length] = space_at(line, i);
      if (is_space != space) break;
      i += length;
    }
  };
  skip(true);
  skip(false);  // the method
  skip(true);
  std::size_t start = i;
  skip(false);
  // A line without a second token, such as an empty request, reads as "/" and so yields no pairs.
  std::string target = start < line.size() ? std::string(line.substr(start, i - start)) : std::string("/");

  std::map<std::string, std::string> pairs;
  std::size_t question = target.find('?');
  if (question == std::string::npos) return pairs;
  std::string_view rest = std::string_view(target).substr(question + 1);
  // The query stops at a second question mark: "/?a=1?b=2" gives only a → "1".
  std::string_view query = rest.substr(0, rest.find('?'));
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    // A piece without "=" is a key with an empty value. An empty query still adds one pair, with
    // an empty key.
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    pairs[std::move(key)] = std::move(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

bool state_matches(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < received.size(); ++i)
    diff |= static_cast<unsigned char>(received[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0;
}

std::string decode_redirect_value(std::string_view raw) {
  std::string decoded = base::percent_decode(raw);
  return base::is_valid_utf8(decoded) ? decoded : std::string(raw);
}

// The state is compared before decoding, so the expected one must be text that URL encoding leaves
// alone, as base64url is. Error is looked up before code, so a request carrying both is an Error.
RedirectOutcome read_redirect(std::string_view request_bytes, const std::optional<std::string>& expected_state) {
  auto query = loopback_query(request_bytes);
  if (expected_state) {
    auto state = query.find("state");
    if (state == query.end() || !state_matches(state->second, *expected_state)) return {};
  }
  if (auto error = query.find("error"); error != query.end())
    return {RedirectOutcome::Kind::Error, decode_redirect_value(error->second)};
  if (auto code = query.find("code"); code != query.end())
    return {RedirectOutcome::Kind::Code, decode_redirect_value(code->second)};
  return {};
}

}  // namespace zorvi::accounts
