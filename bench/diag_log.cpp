// Native log throughput from several threads at once: lines accepted per second and the longest
// time one caller spent in a call. A real writer appends to a file meanwhile; callers never wait
// for it, so when it falls 1024 lines behind lines are dropped (and counted) instead.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "diagnostics/line_queue.h"
#include "diagnostics/native_log.h"
#include "diagnostics/native_log_writer.h"

namespace {

using namespace zorvi;

// One log shared by every benchmark thread, as in the application: one queue, one writer.
struct SharedLog {
  std::filesystem::path dir;
  std::optional<diag::NativeLogSubscriber> subscriber;
  std::thread writer;

  SharedLog() {
    dir = std::filesystem::temp_directory_path() / ("zorvi-bench-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto [sender, receiver] = diag::make_line_queue(diag::kLogQueueCapacity, base::SystemClock::instance());
    subscriber.emplace(sender);
    writer = std::thread([d = dir, r = std::move(receiver)]() mutable { diag::run_native_log_writer(d, std::move(r)); });
  }
  ~SharedLog() {
    subscriber.reset();  // the last sender: the writer drains the queue and ends
    writer.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

SharedLog& shared_log() {
  static SharedLog log;
  return log;
}

std::atomic<std::int64_t> g_worst_ns{0};

void record_worst(std::int64_t ns) {
  std::int64_t seen = g_worst_ns.load();
  while (ns > seen && !g_worst_ns.compare_exchange_weak(seen, ns)) {
  }
}

// A typical application line: redacted (it holds an address), stamped and queued.
void BM_LogFromThreads(benchmark::State& state) {
  SharedLog& log = shared_log();
  if (state.thread_index() == 0) g_worst_ns = 0;
  const std::string message =
      "scheduler: task 7f3c2a de-duplicated after 3 attempts, next run 2026-03-01T09:05:07Z for a@b.io";
  std::int64_t worst = 0;
  std::int64_t accepted = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool queued = log.subscriber->write_event(log::Level::Info, message);
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (spent > worst) {
      worst = spent;
      record_worst(worst);
    }
    accepted += queued ? 1 : 0;
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  // Counters are summed over threads: only thread 0 reports the worst of them all.
  state.counters["worst_call_us"] = benchmark::Counter(
      state.thread_index() == 0 ? static_cast<double>(g_worst_ns.load()) / 1000.0 : 0.0);
}
BENCHMARK(BM_LogFromThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same with the writer kept busy only at a human pace: a line every 50 µs per thread, which
// the writer keeps up with, so nothing is dropped and the worst call shows the queue's own cost.
void BM_LogPaced(benchmark::State& state) {
  SharedLog& log = shared_log();
  if (state.thread_index() == 0) g_worst_ns = 0;
  std::int64_t worst = 0;
  std::int64_t accepted = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool queued = log.subscriber->write_event(log::Level::Warn, "tray: menu rebuilt with 4 items");
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (spent > worst) {
      worst = spent;
      record_worst(worst);
    }
    accepted += queued ? 1 : 0;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.ResumeTiming();
  }
  state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted));
  state.counters["worst_call_us"] = benchmark::Counter(
      state.thread_index() == 0 ? static_cast<double>(g_worst_ns.load()) / 1000.0 : 0.0);
}
BENCHMARK(BM_LogPaced)->Threads(4)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
