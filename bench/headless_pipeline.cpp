// 10,000 async command calls pipelined into `zorvi-desktop --headless` (written as fast as the
// pipe takes them, answers read as they come), against the smallest JSON-lines program
// (bench_headless_json_lines) given the same lines. Targets: wall at most 1.5 times, CPU at most
// 3 times the bare program's.
//
// The command is `save_file` without its arguments: an async command that answers at once (its
// argument check fails before any dialog), so the calls measure the protocol, the channel and the
// async dispatch and nothing outside them.
//
// Each program runs twice per turn: with the 10,000 calls, and with one call only. Wall time runs
// from exec to the last answer, CPU is what wait4 reports for the whole process; the one-call
// run's figures (start-up, one answer, exit) are taken off, so that what is compared is the
// calls themselves.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "headless_homes.h"

using zorvi::bench::median;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10000;
constexpr std::string_view kCommand = "save_file";

struct Outcome {
  double wall_ms = -1;  // exec to the last answer
  double cpu_ms = -1;   // user and system time of the whole process, all its threads
  int answers = 0;
  bool command_ran = false;  // the answers came from the command, not from a refusal
};

double cpu_ms_of(const rusage& usage) {
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string requests(int count) {
  std::string text;
  for (int id = 1; id <= count; ++id)
    text += "{\"id\":" + std::to_string(id) + ",\"invoke\":\"" + std::string(kCommand) + "\",\"args\":{}}\n";
  return text;
}

// Starts the program with every request waiting to be written, writes them while reading its
// answers, closes its input after the last answer and reaps it.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int count) {
  Outcome outcome;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return outcome;
  const std::string input = requests(count);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  Clock::time_point begin;
  pid_t pid = -1;
  int spawned = zorvi::bench::spawn_on_pipes(argv, env, in[0], out[1], pid, begin);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned == 0) {
    std::size_t written = 0;
    std::string pending;
    char buffer[1 << 16];
    const std::string expected_error = "\"ok\":false,\"error\":\"";
    while (outcome.answers < count) {
      pollfd p[2] = {{out[0], POLLIN, 0}, {written < input.size() ? in[1] : -1, POLLOUT, 0}};
      if (::poll(p, 2, 30000) <= 0) break;
      if (p[1].revents & (POLLOUT | POLLERR)) {
        ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      if (p[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
          std::string_view line(pending.data() + at, nl - at);
          if (!line.starts_with("{\"id\":")) continue;
          ++outcome.answers;
          if (outcome.answers == 1) outcome.command_ran = line.find("not found") == std::string_view::npos;
        }
        pending.erase(0, at);
      }
    }
    if (outcome.answers == count)
      outcome.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }
  ::close(in[1]);  // end of input: both programs end on it
  ::close(out[0]);
  if (pid > 0) {
    int status = 0;
    rusage usage{};
    if (outcome.wall_ms < 0) ::kill(pid, SIGKILL);
    if (::wait4(pid, &status, 0, &usage) == pid && outcome.wall_ms >= 0) outcome.cpu_ms = cpu_ms_of(usage);
  }
  return outcome;
}


void BM_PipelinedAsyncCommands(benchmark::State& state) {
  auto homes = zorvi::bench::BenchHomes::make("zorvi-pipeline");
  if (!homes) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::vector<std::string> client = {ZORVI_DESKTOP_CLIENT, "--headless"};
  const std::vector<std::string> bare = {ZORVI_JSON_LINES};
  std::vector<double> client_wall, client_cpu, bare_wall, bare_cpu, client_total_wall, client_total_cpu;
  int n = 0;
  for (auto _ : state) {
    // Taking turns at going first; the same home serves the full and the one-call run, so both
    // start alike (the first start of a home makes its folders).
    Outcome full[2], one[2];
    for (int turn = 0; turn < 2; ++turn) {
      bool ours = (turn + n) % 2 == 0;
      auto env = homes->env_for((ours ? "client-" : "bare-") + std::to_string(n));
      (void)run(ours ? client : bare, env, 1);  // the home's first start
      full[ours] = run(ours ? client : bare, env, kCalls);
      one[ours] = run(ours ? client : bare, env, 1);
    }
    for (const Outcome* o : {&full[0], &full[1], &one[0], &one[1]})
      if (o->wall_ms < 0 || o->cpu_ms < 0) {
        state.SkipWithError("a program did not answer every call");
        return;
      }
    if (!full[1].command_ran) {
      state.SkipWithError("the client did not run the command");
      return;
    }
    client_wall.push_back(full[1].wall_ms - one[1].wall_ms);
    client_cpu.push_back(full[1].cpu_ms - one[1].cpu_ms);
    client_total_wall.push_back(full[1].wall_ms);
    client_total_cpu.push_back(full[1].cpu_ms);
    bare_wall.push_back(full[0].wall_ms - one[0].wall_ms);
    bare_cpu.push_back(full[0].cpu_ms - one[0].cpu_ms);
    ++n;
    state.SetIterationTime(client_wall.back() / 1000.0);
  }
  state.counters["client_wall_ms"] = median(client_wall);
  state.counters["bare_wall_ms"] = median(bare_wall);
  state.counters["client_cpu_ms"] = median(client_cpu);
  state.counters["bare_cpu_ms"] = median(bare_cpu);
  state.counters["client_with_start_wall_ms"] = median(client_total_wall);
  state.counters["client_with_start_cpu_ms"] = median(client_total_cpu);
  std::vector<double> wall_ratio, cpu_ratio;
  for (std::size_t i = 0; i < client_wall.size(); ++i) {
    wall_ratio.push_back(client_wall[i] / bare_wall[i]);
    cpu_ratio.push_back(client_cpu[i] / bare_cpu[i]);
  }
  state.counters["wall_ratio"] = median(wall_ratio);
  state.counters["cpu_ratio"] = median(cpu_ratio);
}
BENCHMARK(BM_PipelinedAsyncCommands)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
