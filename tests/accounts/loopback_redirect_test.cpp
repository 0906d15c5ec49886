// How one request on the sign-in loopback reads, and the values that go into authorization URLs.
#include "accounts/loopback_redirect.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace zorvi::accounts {
namespace {

using Kind = RedirectOutcome::Kind;

// With std::nullopt as the expected state, a missing state parameter doesn't matter, so these rows
// show just how the request text is split and decoded.
TEST(LoopbackRedirect, RequestsWithoutExpectedState) {
  struct Case {
    const char* request;
    Kind kind;
    std::string text;
  };
  // The target is the second white-space separated word, and its query starts at the first
  // question mark, so "/?a=1?code=2" holds one pair named a and no code. An error wins over a code
  // in the same query, and the last of two codes wins. A plus sign stays a plus sign, and escapes
  // that are malformed or don't decode to UTF-8 stay as written: %2F gives a slash, while %FF and
  // %zz%4 come back unchanged.
  const std::vector<Case> cases = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", Kind::NotARedirect, ""},
      {"GET /callback?code=abc HTTP/1.1\r\n\r\n", Kind::Code, "abc"},
      {"GET /?error=access_denied&code=x HTTP/1.1\r\n", Kind::Error, "access_denied"},
      {"GET /?code=a%2Fb HTTP/1.1\r\n", Kind::Code, "a/b"},
      {"GET /?code=a+b HTTP/1.1\r\n", Kind::Code, "a+b"},
      {"GET /?code=%FF HTTP/1.1\r\n", Kind::Code, "%FF"},
      {"GET /?code=%zz%4 HTTP/1.1\r\n", Kind::Code, "%zz%4"},
      {"GET /?code=1&code=2 HTTP/1.1\r\n", Kind::Code, "2"},
      {"GET /?code= HTTP/1.1\r\n", Kind::Code, ""},
      {"GET /?code HTTP/1.1\r\n", Kind::Code, ""},
      {"GET /?a=1?code=2 HTTP/1.1\r\n", Kind::NotARedirect, ""},
      {"GET  \t /?code=spaced   HTTP/1.1\r\n", Kind::Code, "spaced"},
      {"GET\xE2\x80\x83/?code=em-space HTTP/1.1", Kind::Code, "em-space"},  // U+2003 separates too
      {"GET /?code=first\n/?code=second", Kind::Code, "first"},
      {"", Kind::NotARedirect, ""},
      {"GET", Kind::NotARedirect, ""},
      {"GET /?&&=x&code=ok&", Kind::Code, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto outcome = read_redirect(c.request, std::nullopt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST(LoopbackRedirect, ExpectedState) {
  const std::optional<std::string> state = "abcdef";
  struct Case {
    const char* request;
    Kind kind;
  };
  // Once a state is expected, a request counts only if its own state is the same byte for byte.
  // Another letter case, one character less and one character more are each refused, for errors as
  // well as codes.
  const std::vector<Case> cases = {
      {"GET /?code=c&state=abcdef HTTP/1.1", Kind::Code},
      {"GET /?code=c&state=abcdeF HTTP/1.1", Kind::NotARedirect},
      {"GET /?code=c&state=abcde HTTP/1.1", Kind::NotARedirect},
      {"GET /?code=c&state=abcdefg HTTP/1.1", Kind::NotARedirect},
      {"GET /?code=c HTTP/1.1", Kind::NotARedirect},
      {"GET /?error=denied&state=abcdef HTTP/1.1", Kind::Error},
      {"GET /?error=denied HTTP/1.1", Kind::NotARedirect},  // an error without the state is not ours
      {"GET /?state=ab%63def&code=c HTTP/1.1", Kind::NotARedirect},  // compared raw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(read_redirect(c.request, state).kind, c.kind);
  }
  // An empty expected state is still a state to match, unlike std::nullopt, and "state=" satisfies
  // it.
  EXPECT_EQ(read_redirect("GET /?state=&code=c", std::string()).kind, Kind::Code);
  EXPECT_TRUE(state_matches("", ""));
  EXPECT_FALSE(state_matches("a", ""));
}

TEST(LoopbackRedirect, UrlValues) {
  EXPECT_EQ(loopback_redirect_uri(49152), "http://127.0.0.1:49152");
  // A space becomes %20 rather than a plus sign, and a two-byte character becomes two escapes, one
  // for each UTF-8 byte.
  EXPECT_EQ(encode_query_value("a b:c/d-._~\xC3\xA9"), "a%20b%3Ac%2Fd-._~%C3%A9");
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
  // character, rounded up.
  std::string token = random_url_token().value();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, random_url_token().value());
  // A source that fails, or hands back fewer bytes than asked for, makes no token at all.
  base::RandomSource failing = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(base::kNoSecureRandom));
  };
  base::RandomSource short_by_one = [](std::size_t count) -> std::expected<std::string, std::string> {
    return std::string(count - 1, 'x');
  };
  EXPECT_EQ(random_url_token(failing), std::unexpected(std::string("Couldn't start secure authorization.")));
  EXPECT_EQ(random_url_token(short_by_one), std::unexpected(std::string("Couldn't start secure authorization.")));
  EXPECT_EQ(kLoopbackNotFound.size(), 64u);
}

}  // namespace
}  // namespace zorvi::accounts
