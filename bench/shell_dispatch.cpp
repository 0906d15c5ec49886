// Command-name lookup and command round trips through the dispatcher and the command channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/command_channel.h"
#include "platform/headless/headless_app.h"
#include "app/modules.h"
#include "platform/dispatcher.h"

// Every allocation in the process is counted, so a benchmark can report how many it made.
namespace {
// Times command-name lookup, direct dispatch and channel round trips against a headless
// application. The lookup benchmarks read the allocation counter before and after their loop,
// while the latency ones keep one sample per iteration and reduce them to a median and a 99th
// percentile. The async ones hand work to other threads and sleep on a condition variable until
// the answers are in, so their reply callbacks write to locals of the benchmark function.
std::atomic<std::size_t> g_allocations{0};
}
// The default array and nothrow forms of new forward to this one, so they are counted too. Relaxed
// order is enough because the counter orders no other memory.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zorvi {
namespace {

using platform::OrderedJson;

std::vector<std::string> hit_names() {
  std::vector<std::string> names;
  for (const auto& e : app::modules().commands.all()) names.emplace_back(e.name);
  return names;
}

// The names vary in letter case, trailing space, last letter and length, so many can't be told
// from a plausible command by their first characters alone.
std::vector<std::string> miss_names() {
  return {"Greet", "greet ", "gree", "task_delet", "task_deletx", "TASKS_LIST", "plugin:event|listen",
          "abcdef", "set_meeting_detection_enablee", "a_much_longer_name_than_any_command_has",
          "get_platform_infx", "browser_bridge_stat"};
}

// Divides the allocations made since `before` by the iterations: 3000 over 1000 iterations reports
// 3. The counter covers the whole process, so allocations on other threads count as well, and
// `before` has to be read after the setup.
void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_LookupHit(benchmark::State& state) {
  auto names = hit_names();
  std::size_t i = 0;
  std::size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::modules().commands.find(names[i]));
    // Walks the names in a circle without a division: with three names i goes 0, 1, 2, 0. The list
    // must not be empty, since names[0] is read first.
    if (++i == names.size()) i = 0;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State& state) {
  auto names = miss_names();
  std::size_t i = 0;
  std::size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::modules().commands.find(names[i]));
    if (++i == names.size()) i = 0;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_LookupMiss);

std::shared_ptr<platform::headless::HeadlessApp> make_app() {
  // Being static, the sink is opened once and shared by every application built here.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  platform::AppBuilder builder;
  builder.dispatch = app::dispatch_command;
  auto ctx = context::build_app_context(context::AssetTable{});
  platform::LaunchOptions options{platform::Backend::Headless, {"zorvi-desktop"}};
  auto app = std::make_shared<platform::headless::HeadlessApp>(std::move(builder), std::move(*ctx), options, sink);
  platform::WindowSpec main;
  // incoming() names "main" in its caller, so the two have to stay in step.
  main.label = "main";
  (void)app->create_window(main);
  return app;
}

// Sorts the caller's samples in place. With 200 samples the median is the one at index 100 and p99
// the one at index 198; with a single sample both are index 0. Without samples no counter is set,
// which also keeps size() - 1 from wrapping.
void report_percentiles(benchmark::State& state, std::vector<double>& samples_ns) {
  if (samples_ns.empty()) return;
  std::sort(samples_ns.begin(), samples_ns.end());
  state.counters["median_ns"] = samples_ns[samples_ns.size() / 2];
  state.counters["p99_ns"] = samples_ns[std::min(samples_ns.size() - 1, samples_ns.size() * 99 / 100)];
}

// Lookup and a sync command (request in, reply out), without any channel.
void BM_SyncDispatch(benchmark::State& state) {
  auto app = make_app();
  OrderedJson reply;
  std::vector<double> samples;
  // Room for 1,048,576 samples is set aside up front, so push_back never reallocates during the
  // run. Once it is full, later iterations run unsampled and the percentiles describe the earlier
  // ones.
  samples.reserve(1 << 20);
  for (auto _ : state) {
    platform::CommandRequest request;
    request.name = "get_platform";
    // std::get throws when the reply holds something other than JSON.
    request.reply = platform::ReplyHandle([&reply](platform::Reply r) { reply = std::move(std::get<OrderedJson>(r.value)); });
    // The clock starts after the request is built, so its construction is left out of the samples,
    // though not out of the iteration time the library reports.
    auto start = std::chrono::steady_clock::now();
    app::dispatch_command(*app, request);
    auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  benchmark::DoNotOptimize(reply);
  report_percentiles(state, samples);
}
BENCHMARK(BM_SyncDispatch);

// Builds a call with an empty argument object. The benchmarks do this before they start their
// clock, so these strings don't count in the samples.
platform::IncomingCall incoming(std::string name) {
  platform::IncomingCall call;
  call.name = std::move(name);
  call.body = OrderedJson::object();
  call.caller = {"main", "main", "zorvi-app://localhost/index.html"};
  return call;
}

// The same through the command channel (invocation key, origin and permission decision).
void BM_SyncChannelRoundTrip(benchmark::State& state) {
  auto app = make_app();
  auto& channel = app->channel();
  std::vector<double> samples;
  samples.reserve(1 << 20);
  bool ok = false;
  for (auto _ : state) {
    auto call = incoming("get_platform");
    auto start = std::chrono::steady_clock::now();
    channel.handle(std::move(call), [&ok](platform::Reply r) { ok = r.ok; });
    // The sample includes the reply only because this command answers before handle returns.
    auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  benchmark::DoNotOptimize(ok);
  report_percentiles(state, samples);
}
BENCHMARK(BM_SyncChannelRoundTrip);

// An async command: the channel call returns at once, the reply comes from a runtime worker.
void BM_AsyncChannelRoundTrip(benchmark::State& state) {
  auto app = make_app();
  auto& channel = app->channel();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    auto call = incoming("save_file");
    // No lock is needed here: the previous call has been answered and the next one isn't sent yet.
    // This relies on one reply per call.
    done = false;
    auto start = std::chrono::steady_clock::now();
    // The outcome is ignored, so an error ends the round trip just as a success does.
    channel.handle(std::move(call), [&](platform::Reply) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
    });
    // Taken only after the call is sent, so the callback can get the mutex. A reply that comes
    // before the wait isn't lost, because the predicate is checked before sleeping.
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_AsyncChannelRoundTrip);

// Answers without ever suspending, so what is measured is the machinery around the command and not
// its work.
boost::asio::awaitable<void> answer_at_once(platform::App&, platform::CommandRequest& request) {
  request.reply.resolve(nullptr);
  co_return;
}

// The coroutine path alone (spawn, run, answer), many commands in flight as pages send them: the
// time per command, without the wake-up of a waiting thread that a single round trip adds.
void BM_AsyncCommandOverhead(benchmark::State& state) {
  auto app = make_app();
  constexpr int kBatch = 1000;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> pending = 0;  // answers count down without a lock; only the last one wakes us
  // CPU time of every thread of the process, which a loaded machine distorts less than wall time.
  auto process_cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  // Read after make_app, so building the application isn't charged to the commands.
  double cpu_before = process_cpu_ns();
  double sending_ns = 0;  // the caller's own loop, which bounds the rate when the workers keep up
  for (auto _ : state) {
    auto sending = std::chrono::steady_clock::now();
    // Set before the first spawn, because answers can arrive while the loop is still sending.
    pending.store(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      platform::CommandRequest request;
      request.name = "bench";
      request.reply = platform::ReplyHandle([&](platform::Reply) {
        // fetch_sub returns the value before the subtraction, so 1 marks the last of the 1000
        // answers.
        if (pending.fetch_sub(1) == 1) {
          // The countdown happens outside the mutex. Without this lock the notification could fall
          // between the waiter's check and its sleep, and be lost.
          std::lock_guard lock(mutex);
          cv.notify_one();
        }
      });
      platform::spawn_command_task(*app, answer_at_once, std::move(request));
    }
    // Covers building and spawning the batch, not the wait for its answers.
    sending_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - sending).count();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return pending.load() == 0; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["send_ns_per_command"] = sending_ns / static_cast<double>(state.iterations() * kBatch);
  state.counters["cpu_ns_per_command"] =
      (process_cpu_ns() - cpu_before) / static_cast<double>(state.iterations() * kBatch);
  // A rate is commands per second, and inverting it gives seconds per command: 1,000,000 commands
  // in 0.5 s give 5e-7, which the console prints as 500n.
  state.counters["ns_per_command"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The calling thread sleeps while workers run, so its own CPU time would understate the cost; the
// rate above is taken from wall time instead.
BENCHMARK(BM_AsyncCommandOverhead)->UseRealTime();

}  // namespace
}  // namespace zorvi

BENCHMARK_MAIN();
