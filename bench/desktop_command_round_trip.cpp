// Command round trip from a real page of the client: 1,000 calls of a command answered inside
// the dispatcher, one after the other, timed in the page. Target: median under 1 ms.
//
// Large bodies: an 8 MiB body sent to a command that answers with it, through our transport
// (bench_desktop_ipc_echo: our backend with an "echo" command), against the minimal WebKitGTK
// program fetching the same bytes from a custom scheme that answers with them, in one run.
// Target: within 1.2 times the minimal program's median.
//
// Small bodies: the same with a 64-byte body, raw and as a JSON object, many calls; here what is
// compared is the cost of a call itself (scheme request, channel, reply) against the bare
// engine's. Target: within 1.05 times the minimal program's median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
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

constexpr int kLargeCalls = 20;
constexpr int kLargeSize = 8 * 1024 * 1024;
constexpr int kSmallCalls = 400;
constexpr int kSmallSize = 64;
// One probe for both programs: through our channel where the page has it, else by a plain fetch
// from the minimal program's echo scheme. SIZE and CALLS are filled in.
constexpr const char* kEchoProbe = R"JS(
(async function () {
  if (window !== window.top || location.pathname !== '/index.html') return;
  const post = (v) => window.webkit.messageHandlers.zorviTest.postMessage(v);
  const size = SIZE;
  const internals = window.__ZORVI_INTERNALS__;
  let call, length;
  if (JSON_BODY) {
    // An object of about `size` bytes of JSON text, answered as JSON.
    const args = { text: 'x'.repeat(Math.max(0, size - 24)), n: 1, ok: true };
    const text = JSON.stringify(args);
    length = (back) => JSON.stringify(back).length === text.length ? size : -1;
    call = internals
      ? () => internals.invoke('echo', args)
      : () => fetch('zorvi-echo://localhost/echo', { method: 'POST', body: text,
                    headers: { 'Content-Type': 'application/json' } }).then((r) => r.json());
  } else {
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = (i * 31 + 7) & 255;
    length = (back) => back.byteLength;
    call = internals
      ? () => internals.invoke('echo', data)
      : () => fetch('zorvi-echo://localhost/echo', { method: 'POST', body: data,
                    headers: { 'Content-Type': 'application/octet-stream' } }).then((r) => r.arrayBuffer());
  }
  for (let i = 0; i < 3 + CALLS / 10; i++) await call();  // warm
  for (let i = 0; i < CALLS; i++) {
    post('mark');
    const back = await call();
    if (length(back) !== size) { post({ bad: length(back) }); return; }
  }
  post('mark');
  post('marks');
  post({ done: true });
})();
)JS";

std::string echo_probe(int size, int calls, bool json) {
  std::string probe = kEchoProbe;
  auto fill = [&probe](const std::string& name, int value) {
    for (std::size_t at; (at = probe.find(name)) != std::string::npos;) probe.replace(at, name.size(), std::to_string(value));
  };
  fill("SIZE", size);
  fill("CALLS", calls);
  fill("JSON_BODY", json ? 1 : 0);
  return probe;
}

// The median of one program's round trips, in milliseconds; negative when it did not finish.
double echo_round_trip_ms(const DesktopSession& session, const std::string& program, const std::string& name,
                          int size, int calls, bool json) {
  auto home = session.root() / name;
  for (const char* d : {"home", "config", "data", "cache", "runtime"}) std::filesystem::create_directories(home / d);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::ofstream(session.root() / "echo.js") << echo_probe(size, calls, json);
  Child child({program},
              session.env({"HOME=" + (home / "home").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                           "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                           "ZORVI_DESKTOP_TEST_SCRIPT=" + (session.root() / "echo.js").string()}),
              home / "stderr.log");
  if (!child.wait_for_line([](const std::string& l) { return l.find("\"done\":true") != std::string::npos; },
                           std::chrono::minutes(2)))
    return -1;
  std::vector<long long> marks;
  const std::string prefix = "[desktop-test] main marks";
  for (const auto& l : child.lines())
    if (l.rfind(prefix, 0) == 0) {
      std::istringstream values(l.substr(prefix.size()));
      for (long long m; values >> m;) marks.push_back(m);
    }
  if (marks.size() != static_cast<std::size_t>(calls) + 1) return -1;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < marks.size(); ++i) gaps.push_back(static_cast<double>(marks[i] - marks[i - 1]) / 1000.0);
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

// Both programs in turns, `size` bytes there and back `calls` times each.
void echo_against_bare(benchmark::State& state, int size, int calls, bool json = false) {
  DesktopSession session(1460, 800);
  double ours_total = 0, bare_total = 0;
  std::vector<double> ratios;  // of each turn, whose two runs saw about the same machine
  int n = 0;
  for (auto _ : state) {
    // Taking turns at going first.
    double ours = -1, bare = -1;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + n) % 2 == 0) bare = echo_round_trip_ms(session, ZORVI_MINIMAL_WEBKIT, "bare-" + std::to_string(n), size, calls, json);
      else ours = echo_round_trip_ms(session, ZORVI_IPC_ECHO, "ours-" + std::to_string(n), size, calls, json);
    }
    if (ours < 0 || bare < 0) {
      state.SkipWithError("a program never finished its calls");
      return;
    }
    ours_total += ours;
    bare_total += bare;
    ratios.push_back(ours / bare);
    ++n;
    state.SetIterationTime(ours / 1000.0);
  }
  state.counters["ours_ms"] = ours_total / n;
  state.counters["bare_ms"] = bare_total / n;
  state.counters["ratio"] = ours_total / bare_total;
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_turn_ratio"] = ratios[ratios.size() / 2];
}

void BM_LargeBodyRoundTrip(benchmark::State& state) { echo_against_bare(state, kLargeSize, kLargeCalls); }
BENCHMARK(BM_LargeBodyRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SmallBodyRoundTrip(benchmark::State& state) { echo_against_bare(state, kSmallSize, kSmallCalls); }
BENCHMARK(BM_SmallBodyRoundTrip)->UseManualTime()->Iterations(11)->Unit(benchmark::kMicrosecond);

void BM_SmallJsonRoundTrip(benchmark::State& state) { echo_against_bare(state, kSmallSize, kSmallCalls, true); }
BENCHMARK(BM_SmallJsonRoundTrip)->UseManualTime()->Iterations(11)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
