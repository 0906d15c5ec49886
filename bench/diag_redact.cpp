// Redaction speed on text like the log sees: mostly plain lines, some with an address, a bearer
// header or a key, some with non-ASCII text.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/redact.h"

namespace {

std::string mixed_text(std::size_t bytes) {
  const char* lines[] = {
      "scheduler: task 7f3c2a1b ran in 412 ms, next run 2026-03-01T09:05:07Z\n",
      "auth: refreshed session for jane.doe+work@example.com (expires in 3600 s)\n",
      "http: GET /profile -> 200 in 87 ms\n",
      "http: request headers Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x\n",
      "files: wrote 3 files under the granted folder \xE2\x80\x9CR\xC3\xA9sum\xC3\xA9s\xE2\x80\x9D\n",
      "integrations: legacy key api_Zq81Ld0P3xT7bN4sK2mV9cR6 migrated\n",
      "tray: menu rebuilt with 4 items\n",
      "meeting_capture: level 0.42 dB on default source\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % (sizeof lines / sizeof lines[0])];
  return text;
}

void BM_RedactMixedLines(benchmark::State& state) {
  // One log line at a time, as the log redacts them.
  const std::string text = mixed_text(64 * 1024);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(zorvi::diag::redact_text(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedLines);

void BM_RedactLargeText(benchmark::State& state) {
  // A whole hang excerpt or a large message in one call.
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zorvi::diag::redact_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactLargeText)->Arg(8 * 1024)->Arg(1024 * 1024);

void BM_RedactPlainText(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += "http: GET /profile -> 200 in 87 ms, cache hit ratio 0.93\n";
  for (auto _ : state) benchmark::DoNotOptimize(zorvi::diag::redact_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactPlainText);

}  // namespace

BENCHMARK_MAIN();
