// Reading incoming links: URL parse plus app-link and sign-in-token extraction, as every deep-link
// event and second launch does for each URL.
#include <benchmark/benchmark.h>

#include <string>

#include "base/url.h"
#include "shell/app_link.h"

namespace {

// Times URL parsing together with app-link extraction, for a short link and for one with a long
// query, and sign-in-token extraction on its own from a URL parsed once before the loop. Parsed
// URLs are dereferenced unchecked, so the fixed texts must stay parseable.
void BM_ParseAppLink(benchmark::State& state) {
  std::string text = "zorvi://app/notes/42/files/a.b-c_d~e?tab=files&sort=name";
  for (auto _ : state) {
    auto url = zorvi::base::Url::parse(text);
    auto route = zorvi::shell::parse_app_link(*url);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_ParseAppLink);

void BM_ParseAppLinkLongQuery(benchmark::State& state) {
  // The query is 2048 letters with no "=" or "&", so it is one long piece.
  std::string text = "zorvi://app/x?" + std::string(2048, 'q');
  for (auto _ : state) {
    auto url = zorvi::base::Url::parse(text);
    auto route = zorvi::shell::parse_app_link(*url);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_ParseAppLinkLongQuery);

void BM_MagicLinkToken(benchmark::State& state) {
  // The token ends in percent escapes, so its value isn't plain text in the URL.
  auto url = zorvi::base::Url::parse("zorvi://auth?state=abc&token=eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl%2B%2F");
  for (auto _ : state) {
    auto token = zorvi::shell::magic_link_token(*url);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_MagicLinkToken);

}  // namespace

BENCHMARK_MAIN();
