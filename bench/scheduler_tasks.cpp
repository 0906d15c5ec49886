// Next-run computation in a zone with daylight saving, and the task store at 1,000 tasks: load,
// save, one edit and the due scan. Targets: under 5 us a next run, under 10 ms each store
// operation, and an edit's own work (all but its fsyncs, the NoSync cases) within 1 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/async.h"
#include "base/file_replace.h"
#include "scheduler/task_store.h"

namespace {

using namespace zorvi::scheduler;
namespace fs = std::filesystem;

const Instant kNow = parse_timestamp("2026-03-28T12:00:00Z").value();  // the day before the spring change

Schedule rule_schedule(RecurrenceFreq freq, std::optional<std::uint8_t> monthday = std::nullopt) {
  RecurrenceRule rule;
  rule.freq = freq;
  rule.at_time = "09:30";
  rule.tz = "Europe/Berlin";
  if (freq == RecurrenceFreq::Weekly) rule.by_weekday = std::vector<std::uint8_t>{2};  // Tuesday: 4 days on
  rule.by_monthday = monthday;
  if (freq == RecurrenceFreq::Interval) rule.every_minutes = 15;
  return Schedule::recurring(rule);
}

void run_next(benchmark::State& state, const Schedule& schedule) {
  for (auto _ : state) benchmark::DoNotOptimize(compute_next_run(schedule, kNow));
}

void BM_NextRunDaily(benchmark::State& state) { run_next(state, rule_schedule(RecurrenceFreq::Daily)); }
void BM_NextRunWeekly(benchmark::State& state) { run_next(state, rule_schedule(RecurrenceFreq::Weekly)); }
void BM_NextRunMonthly31(benchmark::State& state) {
  // From 1 April, day 31 passes over April and June: the longest search of a valid rule.
  RecurrenceRule rule = std::get<RecurrenceRule>(rule_schedule(RecurrenceFreq::Monthly, 31).body);
  Schedule schedule = Schedule::recurring(rule);
  const Instant from = parse_timestamp("2026-04-01T00:00:00Z").value();
  for (auto _ : state) benchmark::DoNotOptimize(compute_next_run(schedule, from));
}
void BM_NextRunMonthlyNever(benchmark::State& state) {
  // A stored rule with no day in 400 days (weekday 7): the whole search.
  RecurrenceRule rule = std::get<RecurrenceRule>(rule_schedule(RecurrenceFreq::Weekly).body);
  rule.by_weekday = std::vector<std::uint8_t>{7};
  run_next(state, Schedule::recurring(rule));
}
void BM_NextRunMonthly31Past2037(benchmark::State& state) {
  // The same search where the zone file's table has ended and its footer's rule gives the offsets.
  RecurrenceRule rule = std::get<RecurrenceRule>(rule_schedule(RecurrenceFreq::Monthly, 31).body);
  Schedule schedule = Schedule::recurring(rule);
  const Instant from = parse_timestamp("2040-04-01T00:00:00Z").value();
  for (auto _ : state) benchmark::DoNotOptimize(compute_next_run(schedule, from));
}
void BM_NextRunInterval(benchmark::State& state) { run_next(state, rule_schedule(RecurrenceFreq::Interval)); }
void BM_NextRunAfterIntervalYearsLate(benchmark::State& state) {
  Schedule schedule = rule_schedule(RecurrenceFreq::Interval);
  const Instant anchor = parse_timestamp("2020-01-01T00:00:00Z").value();
  for (auto _ : state) benchmark::DoNotOptimize(next_run_after(schedule, anchor, kNow));
}

std::vector<ScheduledTask> thousand_tasks() {
  std::vector<ScheduledTask> tasks;
  for (int i = 0; i < 1000; ++i) {
    ScheduledTask t;
    t.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    t.title = "Weekly report " + std::to_string(i);
    t.prompt = std::string(400, 'p');
    t.agent_id = "agent-" + std::to_string(i % 7);
    t.model = "default";
    t.org_id = "org-" + std::to_string(i % 20);
    t.user_id = i % 2 == 0 ? "u1" : "u2";
    t.schedule = rule_schedule(static_cast<RecurrenceFreq>(i % 4), 15);
    t.enabled = true;
    t.next_run_at = i % 3 == 0 ? "2026-03-28T11:00:00+00:00" : "2026-03-29T07:30:00+00:00";
    t.last_run = LastRun{"2026-03-27T11:00:02.345+00:00", "success", std::string(200, 's'), "task-" + t.id};
    t.run_count = static_cast<std::uint32_t>(i);
    t.source = "manual";
    t.created_at = "2026-01-01T00:00:00+00:00";
    t.updated_at = "2026-03-27T11:00:02.345+00:00";
    tasks.push_back(std::move(t));
  }
  return tasks;
}

fs::path bench_file() {
  fs::path dir = fs::temp_directory_path() / ("zorvi-bench-tasks-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / "scheduled-tasks.json";
}

void BM_StoreSave1000(benchmark::State& state) {
  auto tasks = thousand_tasks();
  auto path = bench_file();
  for (auto _ : state) benchmark::DoNotOptimize(save_tasks(path, tasks));
  fs::remove_all(path.parent_path());
}

// The same bytes written to a sibling and renamed over the file, nothing serialised; with `sync`
// the file and its folder are synced as a save does.
void replace_same_bytes(benchmark::State& state, bool sync) {
  const std::string text = write_task_file(thousand_tasks());
  auto path = bench_file();
  auto temp = path;
  temp += ".tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)zorvi::base::write_all(fd, text);
    if (sync) ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    if (sync) {
      int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }
  }
  fs::remove_all(path.parent_path());
}

// The disk's share of a save. A save costs this plus BM_WriteTaskFile1000.
void BM_SyncSameBytes1000(benchmark::State& state) { replace_same_bytes(state, true); }

// A plain replace of the same bytes, whose rename frees the replaced file on the spot: the NoSync
// edits' peer, which they undercut by freeing it off their thread.
void BM_ReplaceSameBytes1000NoSync(benchmark::State& state) { replace_same_bytes(state, false); }

// The text alone, without the disk: what a save costs before its write and sync.
void BM_WriteTaskFile1000(benchmark::State& state) {
  auto tasks = thousand_tasks();
  for (auto _ : state) benchmark::DoNotOptimize(write_task_file(tasks));
}

// The same into one buffer kept from save to save.
void BM_WriteTaskFileReused1000(benchmark::State& state) {
  auto tasks = thousand_tasks();
  std::string text;
  for (auto _ : state) {
    write_task_file(text, tasks);
    benchmark::DoNotOptimize(text.data());
  }
}

int skip_sync(int) { return 0; }

// The real fsync, timed: what a synced edit spends outside it is the edit's own work.
std::chrono::steady_clock::duration time_in_sync{};
int timed_sync(int fd) {
  const auto begin = std::chrono::steady_clock::now();
  const int result = ::fsync(fd);
  time_in_sync += std::chrono::steady_clock::now() - begin;
  return result;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped apart
}

// One edit of one task among 1,000, as a command makes it: the store changes the record and
// writes the whole file. `sync` false takes the fsyncs out, leaving the edit's own work.
void run_edit(benchmark::State& state, bool sync, bool through_update) {
  // The client saves with its runtime running, which frees the replaced file off the caller.
  zorvi::base::Runtime::global();
  TaskStore store(bench_file(), thousand_tasks());
  store.set_sync(sync ? timed_sync : skip_sync);
  ScheduledTask edited = store.list_tasks()[500];
  // What the store keeps from one save to the next to write from: the heap's growth over the
  // first save.
  const std::size_t heap = heap_in_use();
  (void)store.update_task(edited.id, [](ScheduledTask&) {});
  state.counters["kept_bytes"] = static_cast<double>(heap_in_use() - heap);
  std::uint64_t n = 0;
  time_in_sync = {};
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string stamp = "2026-03-28T12:00:00." + std::to_string(100 + n++ % 900) + "+00:00";
    if (through_update) {
      // task_edit's path: the stored record changed in place.
      benchmark::DoNotOptimize(store.update_task(edited.id, [&](ScheduledTask& task) { task.updated_at = stamp; }));
    } else {
      // task_update's path: the record the page sent replaces the stored one.
      edited.updated_at = stamp;
      benchmark::DoNotOptimize(store.upsert_task(edited, [](const ScheduledTask* stored, ScheduledTask& task) {
        task.next_run_at = stored != nullptr ? stored->next_run_at : std::nullopt;
      }));
    }
  }
  if (sync) {
    // Wall time less the fsyncs, each iteration's: the whole edit but the disk's wait.
    const auto outside = std::chrono::steady_clock::now() - begin - time_in_sync;
    state.counters["outside_sync_ms"] =
        std::chrono::duration<double, std::milli>(outside).count() / static_cast<double>(state.iterations());
  }
  fs::remove_all(store.path().parent_path());
}

// The first edit after start-up, which writes the text of every record the file gave, with the
// load before it: less BM_StoreLoad1000, what that first edit costs.
void BM_StoreLoadAndEdit1000NoSync(benchmark::State& state) {
  auto path = bench_file();
  (void)save_tasks(path, thousand_tasks());
  const std::string id = thousand_tasks()[500].id;
  for (auto _ : state) {
    auto store = load_task_store(path);
    store->set_sync(skip_sync);
    benchmark::DoNotOptimize(store->update_task(id, [](ScheduledTask& task) { task.run_count += 1; }));
  }
  fs::remove_all(path.parent_path());
}

void BM_TaskUpdate1000(benchmark::State& state) { run_edit(state, true, false); }
void BM_TaskUpdate1000NoSync(benchmark::State& state) { run_edit(state, false, false); }
void BM_TaskEdit1000(benchmark::State& state) { run_edit(state, true, true); }
void BM_TaskEdit1000NoSync(benchmark::State& state) { run_edit(state, false, true); }

void BM_ReadTaskList1000(benchmark::State& state) {
  const std::string text = write_task_file(thousand_tasks());
  for (auto _ : state) benchmark::DoNotOptimize(read_task_list(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_StoreLoad1000(benchmark::State& state) {
  auto path = bench_file();
  (void)save_tasks(path, thousand_tasks());
  for (auto _ : state) benchmark::DoNotOptimize(load_task_store(path));
  fs::remove_all(path.parent_path());
}

void BM_CollectDue1000(benchmark::State& state) {
  TaskStore store(bench_file(), thousand_tasks());
  for (auto _ : state) benchmark::DoNotOptimize(collect_due_task_ids(store.list_tasks(), "u1", kNow));
  fs::remove_all(store.path().parent_path());
}

}  // namespace

BENCHMARK(BM_NextRunDaily);
BENCHMARK(BM_NextRunWeekly);
BENCHMARK(BM_NextRunMonthly31);
BENCHMARK(BM_NextRunMonthlyNever);
BENCHMARK(BM_NextRunMonthly31Past2037);
BENCHMARK(BM_NextRunInterval);
BENCHMARK(BM_NextRunAfterIntervalYearsLate);
BENCHMARK(BM_StoreSave1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncSameBytes1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskUpdate1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskUpdate1000NoSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskEdit1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskEdit1000NoSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoad1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadAndEdit1000NoSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceSameBytes1000NoSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTaskFile1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTaskFileReused1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTaskList1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectDue1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
