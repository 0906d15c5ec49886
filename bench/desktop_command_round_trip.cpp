// Command round trip from a real page of the client: 1,000 calls of a command answered inside
// the dispatcher, one after the other, timed in the page. Target: median under 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop/desktop_session.h"

namespace {

using namespace zorvi::desktop_testing;

// The page's own clock ticks in whole milliseconds, too coarse for one call; the client's test
// hook notes each "mark" with its clock in microseconds instead and prints them on "marks". One
// mark before every call and one after the last: the gaps are the round trips.
constexpr int kCalls = 1000;
constexpr const char* kProbe = R"JS(
(async function () {
  if (!window.zorvi || zorvi.windowLabel !== 'main') return;
  const post = (v) => window.webkit.messageHandlers.zorviTest.postMessage(v);
  for (let i = 0; i < 50; i++) await zorvi.invoke('get_platform');  // warm
  post({ begin: true });
  for (let i = 0; i < 1000; i++) {
    post('mark');
    await zorvi.invoke('get_platform');
  }
  post('mark');
  post('marks');
  post({ done: true });
})();
)JS";

void BM_CommandRoundTrip(benchmark::State& state) {
  DesktopSession session(1460, 800);
  std::ofstream(session.root() / "round-trip.js") << kProbe;
  std::vector<double> gaps_us;
  for (auto _ : state) {
    Child client({ZORVI_DESKTOP_CLIENT},
                 session.env({"ZORVI_DESKTOP_TEST_SCRIPT=" + (session.root() / "round-trip.js").string()}),
                 session.root() / "client.log");
    if (!client.wait_for_line([](const std::string& l) { return l.find("\"done\":true") != std::string::npos; },
                              std::chrono::minutes(2))) {
      state.SkipWithError("the page never finished its calls");
      return;
    }
    std::vector<long long> marks;
    const std::string prefix = "[desktop-test] main marks";
    for (const auto& l : client.lines())
      if (l.rfind(prefix, 0) == 0) {
        std::istringstream values(l.substr(prefix.size()));
        for (long long m; values >> m;) marks.push_back(m);
      }
    if (marks.size() != kCalls + 1) {
      state.SkipWithError("marks are missing");
      return;
    }
    gaps_us.clear();
    for (std::size_t i = 1; i < marks.size(); ++i) gaps_us.push_back(static_cast<double>(marks[i] - marks[i - 1]));
    std::sort(gaps_us.begin(), gaps_us.end());
    state.SetIterationTime(gaps_us[kCalls / 2] / 1e6);
  }
  double total = 0;
  for (double g : gaps_us) total += g;
  state.counters["median_ms"] = gaps_us[kCalls / 2] / 1000.0;
  state.counters["p99_ms"] = gaps_us[kCalls * 99 / 100] / 1000.0;
  state.counters["mean_ms"] = total / kCalls / 1000.0;
  state.counters["max_ms"] = gaps_us.back() / 1000.0;
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
