// Start-up and idle memory of the real client on a virtual desktop, against the minimal WebKitGTK
// program that shows the same page from the same asset bytes (bench_desktop_minimal_webkit).
// Targets: first paint at most 0.95 times the minimal program's (the client starts its web
// process while setup runs); the main process's proportional set size 3 s after its first paint at
// most 1.05 times the minimal program's.
//
// Headless: `zorvi-desktop --headless` from exec to its first answer on the control protocol,
// against the smallest JSON-lines program (bench_headless_json_lines). Target: under 10 ms.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "desktop/desktop_session.h"


#include "headless_homes.h"

using zorvi::bench::median;

namespace {

namespace fs = std::filesystem;
using namespace zorvi::desktop_testing;
using Clock = std::chrono::steady_clock;

// Two frames after the page loaded, the first one is on the screen.
constexpr const char* kPaintProbe = R"JS(
if (window === window.top && location.pathname === '/index.html') {
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.zorviTest.postMessage({ painted: true })));
}
)JS";

// The screen fits the main window's configured 1460 by 800 exactly, so both programs show the
// page at the same size.
constexpr int kWidth = 1460, kHeight = 800;

struct Run {
  std::unique_ptr<Child> child;
  double first_paint_ms = -1;
};

Run start(const DesktopSession& session, const std::string& program, const std::string& home_name) {
  fs::path home = session.root() / home_name;
  for (const char* d : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(session.root() / "paint.js") << kPaintProbe;
  std::vector<std::string> argv = {program};
  if (program == ZORVI_MINIMAL_WEBKIT) argv = {program, std::to_string(kWidth), std::to_string(kHeight)};
  Run run;
  auto begin = Clock::now();
  run.child = std::make_unique<Child>(
      argv,
      session.env({"HOME=" + (home / "home").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                   "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                   "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                   "ZORVI_DESKTOP_TEST_SCRIPT=" + (session.root() / "paint.js").string()}),
      home / "stderr.log");
  if (run.child->wait_for_line([](const std::string& l) { return l.find("\"painted\":true") != std::string::npos; }))
    run.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return run;
}

// Resident memory of a process and every process below it (the web and network processes).
double tree_rss_mb(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  double kb = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kb += std::atof(line.c_str() + 6);
    for (pid_t c : children[pid]) todo.push_back(c);
  }
  return kb / 1024.0;
}


void BM_StartToFirstPaint(benchmark::State& state) {
  DesktopSession session(kWidth, kHeight);
  std::vector<double> client_ms, minimal_ms, ratios;
  int n = 0;
  for (auto _ : state) {
    // Taking turns at going first, so that neither always finds the other's files in the cache.
    Run minimal, client;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + n) % 2 == 0) {
        minimal = start(session, ZORVI_MINIMAL_WEBKIT, "minimal-" + std::to_string(n));
        minimal.child.reset();
      } else {
        client = start(session, ZORVI_DESKTOP_CLIENT, "client-" + std::to_string(n));
        client.child.reset();
      }
    }
    if (client.first_paint_ms < 0 || minimal.first_paint_ms < 0) {
      state.SkipWithError("a program never painted");
      return;
    }
    client_ms.push_back(client.first_paint_ms);
    minimal_ms.push_back(minimal.first_paint_ms);
    ratios.push_back(client.first_paint_ms / minimal.first_paint_ms);
    ++n;
    state.SetIterationTime(client.first_paint_ms / 1000.0);
  }
  state.counters["client_ms"] = median(client_ms);
  state.counters["minimal_ms"] = median(minimal_ms);
  // The median of each pair's ratio: a pair ran side by side in time, so a burst of load on the
  // shared machine weighs on both of its runs.
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// What one process holds, in MiB, from its memory map summary, and its thread count.
struct Footprint {
  double rss = 0, pss = 0, private_mb = 0;
  int threads = 0;
};

Footprint footprint(pid_t pid) {
  Footprint f;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    auto kb = [&](const char* key) {
      return line.rfind(key, 0) == 0 ? std::atof(line.c_str() + std::strlen(key)) / 1024.0 : 0.0;
    };
    f.rss += kb("Rss:");
    f.pss += kb("Pss:");
    f.private_mb += kb("Private_Clean:") + kb("Private_Dirty:");
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  return f;
}

void BM_IdleResidentMemory(benchmark::State& state) {
  DesktopSession session(kWidth, kHeight);
  std::vector<double> client_tree, minimal_tree, pss_ratio, private_ratio, client_pss, minimal_pss, client_private,
      minimal_private, client_threads, minimal_threads;
  int n = 0;
  for (auto _ : state) {
    // One program at a time, so that neither shares the other's library pages (which would halve
    // both programs' proportional share), and each measured as long after its own first paint.
    Footprint ui[2];
    double tree[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      bool is_client = (turn + n) % 2 == 1;
      auto run = start(session, is_client ? ZORVI_DESKTOP_CLIENT : ZORVI_MINIMAL_WEBKIT,
                       (is_client ? "client-idle-" : "minimal-idle-") + std::to_string(n));
      if (run.first_paint_ms < 0) {
        state.SkipWithError("a program never painted");
        return;
      }
      // Idle: painted, and nothing more to do for a while.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ui[is_client] = footprint(run.child->pid());
      tree[is_client] = tree_rss_mb(run.child->pid());
    }
    client_tree.push_back(tree[1]);
    minimal_tree.push_back(tree[0]);
    client_pss.push_back(ui[1].pss);
    minimal_pss.push_back(ui[0].pss);
    client_private.push_back(ui[1].private_mb);
    minimal_private.push_back(ui[0].private_mb);
    client_threads.push_back(ui[1].threads);
    minimal_threads.push_back(ui[0].threads);
    pss_ratio.push_back(ui[1].pss / ui[0].pss);
    private_ratio.push_back(ui[1].private_mb / ui[0].private_mb);
    ++n;
  }
  state.counters["client_mb"] = median(client_tree);
  state.counters["minimal_mb"] = median(minimal_tree);
  state.counters["ratio"] = median(client_tree) / median(minimal_tree);
  state.counters["client_ui_pss_mb"] = median(client_pss);
  state.counters["minimal_ui_pss_mb"] = median(minimal_pss);
  state.counters["ui_pss_ratio"] = median(pss_ratio);
  state.counters["client_ui_private_mb"] = median(client_private);
  state.counters["minimal_ui_private_mb"] = median(minimal_private);
  state.counters["ui_private_ratio"] = median(private_ratio);
  state.counters["client_ui_threads"] = median(client_threads);
  state.counters["minimal_ui_threads"] = median(minimal_threads);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

extern "C" char** environ;

// Milliseconds from exec to the answer to the first request; negative when none came.
double first_answer_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  // The request waits in the pipe: the answer comes as soon as the program can give it.
  const std::string request = "{\"id\":1,\"invoke\":\"get_platform\"}\n";
  (void)!::write(in[1], request.data(), request.size());
  Clock::time_point begin;
  pid_t pid = -1;
  int spawned = zorvi::bench::spawn_on_pipes(argv, env, in[0], out[1], pid, begin);
  ::close(in[0]);
  ::close(out[1]);
  double ms = -1;
  if (spawned == 0) {
    std::string seen;
    char buffer[65536];
    while (ms < 0) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t at = 0, nl; (nl = seen.find('\n', at)) != std::string::npos; at = nl + 1)
        if (seen.compare(at, 7, "{\"id\":1") == 0) {
          ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
          break;
        }
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ms;
}

void BM_HeadlessFirstAnswer(benchmark::State& state) {
  auto homes = zorvi::bench::BenchHomes::make("zorvi-headless");
  if (!homes) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::vector<double> ours, bare, preloaded;
  // For scale: the same client made to load the desktop's libraries, as it did before the
  // backend became a module.
  const std::string desktop_libraries =
      "LD_PRELOAD=libwebkit2gtk-4.1.so.0 libgtk-3.so.0 libsecret-1.so.0 libpulse.so.0 libayatana-appindicator3.so.1 "
      "libnotify.so.4";
  int n = 0;
  for (auto _ : state) {
    // A fresh home each time: a first start, with nothing stored yet.
    double o = first_answer_ms({ZORVI_DESKTOP_CLIENT, "--headless"}, homes->env_for("client-" + std::to_string(n)));
    double b = first_answer_ms({ZORVI_JSON_LINES}, homes->env_for("bare-" + std::to_string(n)));
    auto with_libraries = homes->env_for("preloaded-" + std::to_string(n));
    with_libraries.push_back(desktop_libraries);
    double p = first_answer_ms({ZORVI_DESKTOP_CLIENT, "--headless"}, with_libraries);
    if (o < 0 || b < 0 || p < 0) {
      state.SkipWithError("a program never answered");
      return;
    }
    ours.push_back(o);
    bare.push_back(b);
    preloaded.push_back(p);
    ++n;
    state.SetIterationTime(o / 1000.0);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(bare.begin(), bare.end());
  std::sort(preloaded.begin(), preloaded.end());
  state.counters["client_with_desktop_libraries_median_ms"] = preloaded[preloaded.size() / 2];
  state.counters["client_median_ms"] = ours[ours.size() / 2];
  state.counters["bare_median_ms"] = bare[bare.size() / 2];
  state.counters["client_min_ms"] = ours.front();
  state.counters["client_max_ms"] = ours.back();
}
BENCHMARK(BM_HeadlessFirstAnswer)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
