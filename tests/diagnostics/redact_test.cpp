#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvi::diag {
namespace {

TEST(RedactText, ReplacesKeysTokensAndAddresses) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"key of 16", "key=api_0123456789abcdef end", "key=[redacted] end"},
      {"key of 15 stays", "key=api_0123456789abcde end", "key=api_0123456789abcde end"},
      {"key takes every following letter and digit", "api_0123456789abcdefXYZ99-rest", "[redacted]-rest"},
      {"word character before the key", "myapi_0123456789abcdef", "my[redacted]"},
      {"upper-case prefix is no key", "API_0123456789abcdef", "API_0123456789abcdef"},
      {"authorisation header", "Authorization: Bearer eyJhbGciOi.J9-x_y", "Authorization: [redacted]"},
      {"bearer in any case, any blanks", "BEARER\t\t tok123 next", "[redacted] next"},
      {"bearer with an api key token", "Authorization: Bearer api_0123456789abcdef",
       "Authorization: Bearer [redacted]"},
      {"bearer without a blank", "the bearer-token header", "the bearer-token header"},
      {"bearer and a blank take the next word", "the bearer of news", "the [redacted] news"},
      {"e-mail", "mail jane.doe+x@mail.example.com now", "mail [redacted] now"},
      {"one-letter top label stays", "jane@example.c", "jane@example.c"},
      {"no domain point", "jane@localhost", "jane@localhost"},
      {"several in one text", "a@b.io and c@d.io", "[redacted] and [redacted]"},
      {"nothing to do", "plain text \xE2\x80\xA6 stays", "plain text \xE2\x80\xA6 stays"},
      {"invalid UTF-8 around a match", "\xFF api_0123456789abcdef \xC3", "\xFF [redacted] \xC3"},
      {"unicode blank after bearer", "bearer\xE2\x80\x83tok", "[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_text(c.input), c.expected);
  }
}

TEST(RedactText, SharedPatternsServeManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 200; ++n) results[i] = redact_text("user a" + std::to_string(i) + "@x.org token Bearer q");
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "user [redacted] token [redacted]");
}

}  // namespace
}  // namespace zorvi::diag
