// A whole headless run: `zorvi-desktop --headless` started on a fresh XDG tree, given one request
// and the end of its input, timed from exec until it has exited; against the smallest JSON-lines
// program (bench_headless_json_lines) doing the same. Runs alternate, so both see the same load.
// Target: the client's median at most 3 times the bare program's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "headless_homes.h"

using zorvi::bench::median;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 20000;

// Milliseconds from exec to the program's exit after it answered request 1; negative when it did
// not answer or did not exit by itself.
double start_to_exit_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  // The request and the end of input wait in the pipe: the program can answer and leave at once.
  const std::string request = "{\"id\":1,\"invoke\":\"get_platform\"}\n";
  bool written = ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(in[1]);
  Clock::time_point begin = Clock::now();
  pid_t pid = -1;
  int spawned = written ? zorvi::bench::spawn_on_pipes(argv, env, in[0], out[1], pid, begin) : -1;
  ::close(in[0]);
  ::close(out[1]);
  bool answered = false, closed = false;
  if (spawned == 0) {
    std::string seen;
    char buffer[65536];
    // Until the program's end of output: its last write comes before its exit.
    while (true) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0) break;
      if (n == 0) {
        closed = true;
        break;
      }
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    answered = seen.starts_with("{\"id\":1,") || seen.find("\n{\"id\":1,") != std::string::npos;
  }
  ::close(out[0]);
  double ms = -1;
  if (pid > 0) {
    if (!closed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto end = Clock::now();
    if (closed && answered && WIFEXITED(status))
      ms = std::chrono::duration<double, std::milli>(end - begin).count();
  }
  return ms;
}


void BM_HeadlessStartToExit(benchmark::State& state) {
  auto homes = zorvi::bench::BenchHomes::make("zorvi-start-exit");
  if (!homes) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::vector<double> ours, bare;
  int n = 0;
  for (auto _ : state) {
    // A fresh home each time: a first start, with nothing stored yet.
    double o = start_to_exit_ms({ZORVI_DESKTOP_CLIENT, "--headless"}, homes->env_for("client-" + std::to_string(n)));
    double b = start_to_exit_ms({ZORVI_JSON_LINES}, homes->env_for("bare-" + std::to_string(n)));
    if (o < 0 || b < 0) {
      state.SkipWithError("a program did not answer and exit");
      return;
    }
    ours.push_back(o);
    bare.push_back(b);
    ++n;
    state.SetIterationTime(o / 1000.0);
  }
  double ours_median = median(ours), bare_median = median(bare);
  state.counters["client_median_ms"] = ours_median;
  state.counters["bare_median_ms"] = bare_median;
  state.counters["ratio"] = ours_median / bare_median;
  state.counters["client_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["client_max_ms"] = *std::max_element(ours.begin(), ours.end());
}
BENCHMARK(BM_HeadlessStartToExit)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
