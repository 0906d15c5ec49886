#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file_util.h"
#include "base/json.h"
#include "scheduler/active_user_path.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"
#include "support/file_size_limit.h"

namespace zorvi::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Instant at(std::string_view text) { return parse_timestamp(text).value(); }

ScheduledTask make_task(std::string id, Schedule schedule = Schedule::once("2026-03-01T09:00:00+02:00")) {
  ScheduledTask t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.prompt = "Do it";
  t.agent_id = "agent";
  t.org_id = "org";
  t.user_id = "u1";
  t.schedule = std::move(schedule);
  t.enabled = true;
  t.source = "manual";
  t.created_at = "2026-01-01T00:00:00+00:00";
  t.updated_at = t.created_at;
  return t;
}

Schedule every(std::uint32_t minutes) {
  RecurrenceRule rule;
  rule.freq = RecurrenceFreq::Interval;
  rule.every_minutes = minutes;
  rule.tz = "UTC";
  return Schedule::recurring(rule);
}

Schedule daily(std::string at_time, std::string tz = "Europe/Berlin") {
  RecurrenceRule rule;
  rule.freq = RecurrenceFreq::Daily;
  rule.at_time = std::move(at_time);
  rule.tz = std::move(tz);
  return Schedule::recurring(rule);
}

class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("scheduler-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "scheduled-tasks.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) { return base::read_file(p).value(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A store saved with these tasks and loaded again, as at start-up.
  std::shared_ptr<TaskStore> stored(const std::vector<ScheduledTask>& tasks) {
    EXPECT_TRUE(save_tasks(path, tasks).has_value());
    return load_task_store(path);
  }
  static std::vector<std::string> ids(const std::vector<ScheduledTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
  }

  fs::path dir;
  fs::path path;
};

TEST_F(StoreFiles, SavesThroughTheTmpSiblingAndLoadsInFileOrder) {
  auto store = load_task_store(path);
  EXPECT_TRUE(store->loaded());
  EXPECT_TRUE(store->list_tasks().empty());
  EXPECT_TRUE(names().empty());  // loading a missing file writes nothing

  ASSERT_TRUE(store->upsert_task(make_task("b")).has_value());
  ASSERT_TRUE(store->upsert_task(make_task("a")).has_value());
  auto changed = make_task("b");
  changed.title = "renamed";
  ASSERT_TRUE(store->upsert_task(changed).has_value());
  EXPECT_EQ(ids(store->list_tasks()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});
  EXPECT_EQ(read(path), write_task_file(store->list_tasks()));

  auto again = load_task_store(path);
  EXPECT_EQ(again->list_tasks(), store->list_tasks());
  EXPECT_EQ(again->find_task("b")->title, "renamed");
  EXPECT_FALSE(again->find_task("B").has_value());

  ASSERT_TRUE(again->remove_task("b").has_value());
  ASSERT_TRUE(again->remove_task("a").has_value());
  EXPECT_EQ(read(path), "[]");
  write(path, "[]\r\n\t ");
  EXPECT_TRUE(load_task_store(path)->list_tasks().empty());
  EXPECT_EQ(read(path), "[]\r\n\t ");
}

TEST_F(StoreFiles, RemoveTakesEveryTaskWithTheId) {
  write(path, "[" + write_task_reply(make_task("x")) + "," + write_task_reply(make_task("y")) + "," +
                  write_task_reply(make_task("x")) + "]");
  auto store = load_task_store(path);
  ASSERT_EQ(store->list_tasks().size(), 3u);
  ASSERT_TRUE(store->remove_task("x").has_value());
  EXPECT_EQ(ids(store->list_tasks()), std::vector<std::string>{"y"});
  EXPECT_EQ(ids(load_task_store(path)->list_tasks()), std::vector<std::string>{"y"});
}

TEST_F(StoreFiles, InvalidContentIsQuarantinedWholeAndTheNextSaveWritesAFreshFile) {
  const std::string good = write_task_reply(make_task("a"));
  std::string null_counter = good;
  null_counter.insert(null_counter.size() - 1, "");
  null_counter.replace(null_counter.find("\"runCount\":0"), 12, "\"runCount\":null");
  std::string missing_key = good;
  missing_key.replace(missing_key.find("\"devMode\":false,"), 16, "");
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF[" + good + "]"},
      {"a null counter", "[" + null_counter + "]"},
      {"a missing key", "[" + good + "," + missing_key + "]"},
      {"trailing text", "[] x"},
      {"empty file", ""},
      {"cut short", "[" + good.substr(0, good.size() / 2)},
      {"bytes that are not UTF-8", "[" + good.substr(0, 20) + "\xff\xfe" + good.substr(20) + "]"},
      {"a lone continuation byte outside strings", "[]\x80"},
      {"a single object", good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(path, c.text);
    auto store = load_task_store(path);
    EXPECT_TRUE(store->loaded());
    EXPECT_TRUE(store->list_tasks().empty());
    EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json.corrupt"});
    EXPECT_EQ(read(dir / "scheduled-tasks.json.corrupt"), c.text);
    ASSERT_TRUE(store->upsert_task(make_task("new")).has_value());
    EXPECT_EQ(ids(load_task_store(path)->list_tasks()), std::vector<std::string>{"new"});
    EXPECT_EQ(read(dir / "scheduled-tasks.json.corrupt"), c.text);
  }
}

TEST_F(StoreFiles, ASecondQuarantineKeepsTheFirstCopy) {
  write(path, "first");
  load_task_store(path);
  write(path, "second");
  load_task_store(path);
  write(path, "third");
  load_task_store(path);
  EXPECT_EQ(names(), (std::vector<std::string>{"scheduled-tasks.json.corrupt", "scheduled-tasks.json.corrupt.1",
                                               "scheduled-tasks.json.corrupt.2"}));
  EXPECT_EQ(read(dir / "scheduled-tasks.json.corrupt"), "first");
  EXPECT_EQ(read(dir / "scheduled-tasks.json.corrupt.1"), "second");
  EXPECT_EQ(read(dir / "scheduled-tasks.json.corrupt.2"), "third");
}

TEST_F(StoreFiles, AFileThatCannotBeReadIsNeverReplaced) {
  // Something that exists but cannot be read as a file (as root, modes do not stop reads).
  fs::create_directory(path);
  write(path / "inside", "kept");
  auto store = load_task_store(path);
  EXPECT_FALSE(store->loaded());
  EXPECT_TRUE(store->list_tasks().empty());

  auto created = make_task("created-meanwhile");
  auto saved = store->upsert_task(created);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(ids(store->list_tasks()), std::vector<std::string>{"created-meanwhile"});  // kept in memory
  EXPECT_FALSE(store->fill_missing_next_runs(at("2026-01-01T00:00:00Z")).has_value());
  EXPECT_FALSE(store->claim_due_occurrence("created-meanwhile", at("2027-01-01T00:00:00Z")).has_value());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read(path / "inside"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});

  // Once the file reads, its tasks come first and the ones made meanwhile follow.
  fs::remove_all(path);
  ASSERT_TRUE(save_tasks(path, {make_task("from-file")}).has_value());
  ASSERT_TRUE(store->upsert_task(make_task("later")).has_value());
  EXPECT_TRUE(store->loaded());
  EXPECT_EQ(ids(store->list_tasks()), (std::vector<std::string>{"from-file", "created-meanwhile", "later"}));
  EXPECT_EQ(ids(load_task_store(path)->list_tasks()), (std::vector<std::string>{"from-file", "created-meanwhile", "later"}));
}

TEST_F(StoreFiles, ANamedPipeInThePlaceOfTheFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto store = load_task_store(path);
  EXPECT_FALSE(store->loaded());
  EXPECT_FALSE(store->upsert_task(make_task("a")).has_value());
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_EQ(read_active_user(path), std::nullopt);
  EXPECT_FALSE(load_tasks_settings(path)->get().launch_at_login);
}

TEST_F(StoreFiles, AFailedSaveLeavesTheOldFileAndNoTmp) {
  auto store = stored({make_task("a")});
  const std::string before = read(path);
  auto changed = make_task("a");
  changed.title = "changed";
  {
    testsupport::FileSizeLimit full(1);
    EXPECT_FALSE(store->upsert_task(changed).has_value());
  }
  EXPECT_EQ(store->find_task("a")->title, "changed");  // memory keeps the change
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});
  ASSERT_TRUE(store->upsert_task(store->find_task("a").value()).has_value());
  EXPECT_EQ(load_task_store(path)->find_task("a")->title, "changed");
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});

  // Whatever stands at a name a save once used is no obstacle: every save takes a fresh one.
  fs::create_directory(dir / "scheduled-tasks.json.tmp");
  changed.title = "changed again";
  ASSERT_TRUE(store->upsert_task(changed).has_value());
  EXPECT_EQ(load_task_store(path)->find_task("a")->title, "changed again");

  // A save keeps the permissions the file was given.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(store->upsert_task(make_task("b")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file where the folder should be.
  write(dir / "not-a-folder", "x");
  auto nested = std::make_shared<TaskStore>(dir / "not-a-folder" / "scheduled-tasks.json", std::vector<ScheduledTask>{});
  EXPECT_FALSE(nested->upsert_task(make_task("a")).has_value());
  EXPECT_EQ(read(dir / "not-a-folder"), "x");
}

TEST_F(StoreFiles, FillDatesOnlyWhatNeedsADate) {
  const Instant now = at("2026-06-15T06:00:00Z");
  auto recurring = make_task("recurring", daily("09:00"));
  auto past_once = make_task("past-once", Schedule::once("2025-03-01T09:00:00+02:00"));
  auto finished_once = make_task("finished-once");
  finished_once.last_run = LastRun{"2026-03-01T07:00:01+00:00", "success"};
  auto disabled = make_task("disabled", daily("09:00"));
  disabled.enabled = false;
  auto dated = make_task("dated", daily("09:00"));
  dated.next_run_at = "kept as it is";
  RecurrenceRule never_rule;
  never_rule.freq = RecurrenceFreq::Weekly;
  never_rule.at_time = "09:00";
  never_rule.by_weekday = std::vector<std::uint8_t>{};
  never_rule.tz = "UTC";
  auto never = make_task("never", Schedule::recurring(never_rule));
  auto bad_once = make_task("bad-once", Schedule::once("soon"));

  auto store = stored({recurring, past_once, finished_once, disabled, dated, never, bad_once});
  auto count = store->fill_missing_next_runs(now);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
  auto next = [&](const char* id) { return store->find_task(id)->next_run_at.value_or("null"); };
  EXPECT_EQ(next("recurring"), "2026-06-15T07:00:00+00:00");
  EXPECT_EQ(next("past-once"), "2025-03-01T07:00:00+00:00");
  EXPECT_EQ(next("finished-once"), "null");
  EXPECT_EQ(next("disabled"), "null");
  EXPECT_EQ(next("dated"), "kept as it is");
  EXPECT_EQ(next("never"), "null");
  EXPECT_EQ(next("bad-once"), "null");
  EXPECT_EQ(load_task_store(path)->list_tasks(), store->list_tasks());

  // Nothing left to date: no write at all.
  fs::remove(path);
  EXPECT_EQ(store->fill_missing_next_runs(now).value(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreFiles, FillWhoseSaveFailsChangesNothing) {
  auto store = stored({make_task("r", daily("09:00"))});
  {
    testsupport::FileSizeLimit full(1);
    EXPECT_FALSE(store->fill_missing_next_runs(at("2026-06-15T06:00:00Z")).has_value());
  }
  EXPECT_FALSE(store->find_task("r")->next_run_at.has_value());
  EXPECT_FALSE(load_task_store(path)->find_task("r")->next_run_at.has_value());
}

TEST_F(StoreFiles, ClaimsEachDueOccurrenceOnce) {
  auto interval = make_task("interval", every(15));
  interval.next_run_at = "2026-01-01T10:00:00+00:00";
  auto once = make_task("once", Schedule::once("2026-01-01T12:00:00+02:00"));
  once.next_run_at = "2026-01-01T10:00:00Z";
  auto disabled = make_task("disabled", every(15));
  disabled.enabled = false;
  disabled.next_run_at = "2026-01-01T10:00:00+00:00";
  auto later = make_task("later", every(15));
  later.next_run_at = "2026-01-01T10:00:01+00:00";
  auto unparsable = make_task("unparsable", every(15));
  unparsable.next_run_at = "whenever";
  auto store = stored({interval, once, disabled, later, unparsable});
  const Instant now = at("2026-01-01T10:00:00Z");

  struct Case {
    const char* id;
    std::optional<std::string> claimed;  // nullopt: nothing to claim
    const char* next;
  };
  const Case cases[] = {
      {"interval", "2026-01-01T10:00:00+00:00", "2026-01-01T10:15:00+00:00"},
      {"interval", std::nullopt, "2026-01-01T10:15:00+00:00"},  // already claimed
      {"once", "2026-01-01T10:00:00+00:00", "null"},
      {"once", std::nullopt, "null"},
      {"disabled", "2026-01-01T10:00:00+00:00", "2026-01-01T10:15:00+00:00"},
      {"later", std::nullopt, "2026-01-01T10:00:01+00:00"},
      {"unparsable", std::nullopt, "whenever"},
      {"gone", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto claim = store->claim_due_occurrence(c.id, now);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->has_value(), c.claimed.has_value());
    if (*claim) {
      EXPECT_EQ(format_timestamp((*claim)->claimed), *c.claimed);
      EXPECT_EQ((*claim)->task.next_run_at.value_or("null"), c.next);
    }
    auto task = store->find_task(c.id);
    EXPECT_EQ(task ? task->next_run_at.value_or("null") : "null", c.next);
  }
  EXPECT_EQ(load_task_store(path)->list_tasks(), store->list_tasks());

  // Late: the grid points passed over are skipped, the series stays on the grid.
  auto late = store->claim_due_occurrence("interval", at("2026-01-01T11:07:00Z"));
  EXPECT_EQ((*late)->task.next_run_at, "2026-01-01T11:15:00+00:00");
}

TEST_F(StoreFiles, AClaimWhoseSaveFailsLeavesTheOccurrenceDue) {
  auto task = make_task("t", every(15));
  task.next_run_at = "2026-01-01T10:00:00+00:00";
  auto store = stored({task});
  const std::string before = read(path);
  {
    testsupport::FileSizeLimit full(1);
    EXPECT_FALSE(store->claim_due_occurrence("t", at("2026-01-01T10:00:00Z")).has_value());
  }
  EXPECT_EQ(store->find_task("t")->next_run_at, "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(read(path), before);
  EXPECT_TRUE(store->claim_due_occurrence("t", at("2026-01-01T10:00:00Z"))->has_value());
}

TEST_F(StoreFiles, TenThreadsClaimOneOccurrenceOnce) {
  auto task = make_task("t", every(15));
  task.next_run_at = "2026-01-01T10:00:00+00:00";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto store = stored({task, make_task("other")});
    std::atomic<int> claimed{0};
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto claim = store->claim_due_occurrence("t", at("2026-01-01T10:05:00Z"));
        if (!claim) ++failed;
        else if (claim->has_value()) ++claimed;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(store->find_task("t")->next_run_at, "2026-01-01T10:15:00+00:00");
  }
}

TEST_F(StoreFiles, UpdateTaskNeverRevivesADeletedTask) {
  auto store = stored({make_task("a"), make_task("b")});
  auto updated = store->update_task("a", [](ScheduledTask& t) { t.run_count += 1; });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ((*updated)->run_count, 1u);
  ASSERT_TRUE(store->remove_task("a").has_value());
  auto gone = store->update_task("a", [](ScheduledTask& t) { t.run_count += 1; });
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(ids(load_task_store(path)->list_tasks()), std::vector<std::string>{"b"});

  // Concurrent edits of one task all land.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) (void)store->update_task("b", [](ScheduledTask& t) { t.run_count += 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_task_store(path)->find_task("b")->run_count, 40u);
}

// Every change writes exactly the general JSON library's two-space dump of the list, whichever
// way the store builds the text: from the list with the edit made in place, with a claim not
// yet in memory, or from a changed copy of the list.
TEST_F(StoreFiles, EveryChangeWritesTheListAsTheTwoSpaceDumpDoes) {
  auto weekly = make_task("weekly", daily("07:45", "America/New_York"));
  {
    RecurrenceRule rule = std::get<RecurrenceRule>(weekly.schedule.body);
    rule.freq = RecurrenceFreq::Weekly;
    rule.by_weekday = std::vector<std::uint8_t>{0, 3, 6};
    weekly.schedule = Schedule::recurring(rule);
  }
  weekly.title = "Quote \" backslash \\ slash / tab \t line\nend \x01\x1f\x7f \xe2\x80\xa8 \xc3\xbc \xe6\x97\xa5 \xf0\x9f\x98\x80";
  weekly.prompt = std::string(3000, 'p') + "\r\n";
  weekly.model = "fast";
  weekly.next_run_at = "2026-01-07T12:45:00+00:00";
  weekly.last_run = LastRun{"2026-01-04T12:45:01.5Z", "error", std::nullopt, "task-weekly", "HTTP 500: \"x\"", false, true};
  weekly.suggestion_id = "s-1";
  weekly.run_count = 4294967295u;
  weekly.consecutive_failures = 3;
  weekly.consecutive_clarifications = 2;
  weekly.dev_mode = true;
  weekly.schema_version = 7;
  auto monthly = make_task("monthly", daily("00:00", "UTC"));
  {
    RecurrenceRule rule = std::get<RecurrenceRule>(monthly.schedule.body);
    rule.freq = RecurrenceFreq::Monthly;
    rule.by_monthday = 31;
    monthly.schedule = Schedule::recurring(rule);
  }
  monthly.title = "";
  monthly.last_run = LastRun{"2026-01-01T00:00:00Z", "skipped", "", std::nullopt, std::nullopt, true, false};
  auto due = make_task("due", every(15));
  due.next_run_at = "2026-01-01T10:00:00+00:00";
  auto ahead = make_task("ahead", every(15));  // dated far past its next run, as by a clock ahead
  ahead.next_run_at = "2027-01-01T00:00:00+00:00";
  auto once = make_task("once");
  once.next_run_at = "2026-01-01T09:00:00Z";
  auto undated = make_task("undated", daily("09:30"));
  auto store = stored({weekly, monthly, due, once, ahead, undated});
  const Instant now = at("2026-01-01T10:00:00Z");

  auto edited = once;
  edited.prompt = "Changed \xe2\x80\x94 \"again\"";
  struct Step {
    const char* what;
    std::function<bool()> change;
  };
  const std::vector<Step> steps = {
      {"a new task", [&] { return store->upsert_task(make_task("new \xc3\xa9", every(5))).has_value(); }},
      {"a replaced task", [&] { return store->upsert_task(edited).has_value(); }},
      {"an edit in place",
       [&] {
         auto updated = store->update_task("weekly", [](ScheduledTask& t) { t.last_run.reset(); t.model.reset(); });
         return updated && *updated;
       }},
      {"a claim", [&] { return store->claim_due_occurrence("due", now).value_or(std::nullopt).has_value(); }},
      {"a claim that ends a one-off", [&] { return store->claim_due_occurrence("once", now).value_or(std::nullopt).has_value(); }},
      {"dates filled in", [&] { return store->fill_missing_next_runs(now).value_or(0) > 0; }},
      {"runs re-dated", [&] { return !store->redate_runs_beyond_next(now).value_or(std::vector<TaskStore::Redated>{}).empty(); }},
      {"a removal", [&] { return store->remove_task("monthly").has_value(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string before = read(path);
    ASSERT_TRUE(step.change());
    const std::string text = read(path);
    EXPECT_NE(text, before);
    EXPECT_EQ(text, base::to_pretty(tasks_to_json(store->list_tasks())));
    EXPECT_EQ(load_task_store(path)->list_tasks(), store->list_tasks());
  }
  for (const auto& t : store->list_tasks()) ASSERT_TRUE(store->remove_task(t.id).has_value());
  EXPECT_EQ(read(path), "[]");
}

// A save writes each unchanged record from the text it kept since the last save and formats
// only the changed ones. After each kind of change to a list saved before, made or failed, and
// after a later change to another record, the file is still exactly the dump of the list.
TEST_F(StoreFiles, KeptRecordTextsFollowEveryChange) {
  const Instant now = at("2026-01-01T10:00:00Z");
  auto due = make_task("due", every(15));
  due.next_run_at = "2026-01-01T10:00:00+00:00";
  due.title = "Quote \" tab \t \xc3\xbc";
  auto undated = make_task("undated", daily("09:30"));
  auto ahead = make_task("ahead", every(15));
  ahead.next_run_at = "2027-01-01T00:00:00+00:00";
  auto once = make_task("once");
  once.next_run_at = "2026-01-01T09:00:00Z";
  once.last_run = LastRun{"2025-12-31T09:00:00Z", "success", "done", std::nullopt, std::nullopt, false, false};
  const std::vector<ScheduledTask> list{due, undated, ahead, once};
  auto replaced = ahead;
  replaced.prompt = "Replaced \\ prompt";

  struct Step {
    const char* what;
    bool fails;  // made with every write failing
    std::function<bool(TaskStore&)> change;  // whether it did what it was asked
  };
  const auto edit = [](std::string id) {
    return [id](TaskStore& s) { return s.update_task(id, [](ScheduledTask& t) { t.title += " edited"; }).has_value(); };
  };
  const Step steps[] = {
      {"an edit in place", false, edit("undated")},
      {"an edit of the first", false, edit("due")},
      {"a replaced task", false, [&](TaskStore& s) { return s.upsert_task(replaced).has_value(); }},
      {"a new task", false, [&](TaskStore& s) { return s.upsert_task(make_task("new")).has_value(); }},
      {"a claim", false, [&](TaskStore& s) { return s.claim_due_occurrence("due", now).value_or(std::nullopt).has_value(); }},
      {"a claim that ends a one-off", false,
       [&](TaskStore& s) { return s.claim_due_occurrence("once", now).value_or(std::nullopt).has_value(); }},
      {"dates filled in", false, [&](TaskStore& s) { return s.fill_missing_next_runs(now).value_or(0) == 1; }},
      {"runs re-dated", false, [&](TaskStore& s) { return s.redate_runs_beyond_next(now).value_or(std::vector<TaskStore::Redated>{}).size() == 1; }},
      {"the first removed", false, [](TaskStore& s) { return s.remove_task("due").has_value(); }},
      {"one inside removed", false, [](TaskStore& s) { return s.remove_task("ahead").has_value(); }},
      {"the last removed", false, [](TaskStore& s) { return s.remove_task("once").has_value(); }},
      {"a failed edit", true, [](TaskStore& s) { return !s.update_task("undated", [](ScheduledTask& t) { t.title = "kept in memory"; }).has_value(); }},
      {"a failed claim", true, [&](TaskStore& s) { return !s.claim_due_occurrence("due", now).has_value(); }},
      {"a failed fill", true, [&](TaskStore& s) { return !s.fill_missing_next_runs(now).has_value(); }},
      {"a failed re-date", true, [&](TaskStore& s) { return !s.redate_runs_beyond_next(now).has_value(); }},
      {"a failed removal", true, [](TaskStore& s) { return !s.remove_task("due").has_value(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto store = stored(list);
    // A save that keeps the text of every record.
    ASSERT_TRUE(store->upsert_task(store->find_task("once").value()).has_value());
    if (step.fails) {
      testsupport::FileSizeLimit full(1);
      ASSERT_TRUE(step.change(*store));
    } else {
      ASSERT_TRUE(step.change(*store));
      EXPECT_EQ(read(path), base::to_pretty(tasks_to_json(store->list_tasks())));
    }
    const std::string last = store->list_tasks().back().id;
    ASSERT_TRUE(store->update_task(last, [](ScheduledTask& t) { t.run_count += 1; }).has_value());
    EXPECT_EQ(read(path), base::to_pretty(tasks_to_json(store->list_tasks())));
    EXPECT_EQ(load_task_store(path)->list_tasks(), store->list_tasks());
  }
}

// The tasks read once the file reads again come first and the ones kept meanwhile follow or
// take the place of their own id; the file is the dump of that list, and stays so as it changes.
TEST_F(StoreFiles, AListReadAgainIsWrittenInItsNewOrder) {
  fs::create_directory(path);
  auto store = load_task_store(path);
  ASSERT_FALSE(store->loaded());
  auto edited = make_task("b");
  edited.title = "edited meanwhile";
  EXPECT_FALSE(store->upsert_task(edited).has_value());
  EXPECT_FALSE(store->upsert_task(make_task("new")).has_value());
  fs::remove_all(path);
  ASSERT_TRUE(save_tasks(path, {make_task("a"), make_task("b"), make_task("c")}).has_value());

  ASSERT_TRUE(store->upsert_task(make_task("later")).has_value());
  EXPECT_EQ(ids(store->list_tasks()), (std::vector<std::string>{"a", "b", "c", "new", "later"}));
  EXPECT_EQ(store->find_task("b")->title, "edited meanwhile");
  EXPECT_EQ(read(path), base::to_pretty(tasks_to_json(store->list_tasks())));
  ASSERT_TRUE(store->update_task("a", [](ScheduledTask& t) { t.run_count = 1; })->has_value());
  ASSERT_TRUE(store->update_task("b", [](ScheduledTask& t) { t.title = "edited again"; })->has_value());
  ASSERT_TRUE(store->remove_task("a").has_value());
  EXPECT_EQ(read(path), base::to_pretty(tasks_to_json(store->list_tasks())));
  EXPECT_EQ(load_task_store(path)->list_tasks(), store->list_tasks());
}

// Reads go on beside saves, which write from the records and fill in their kept texts without
// the list's lock: every read sees each record whole, and the file ends as the last changes left it.
TEST_F(StoreFiles, ReadsBesideSavesSeeWholeRecords) {
  std::vector<ScheduledTask> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(make_task("t" + std::to_string(i), every(15)));
  auto store = stored(tasks);
  std::atomic<int> writing{2};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0; n < 40; ++n) {
        const std::string id = "t" + std::to_string((n + w) % 6);
        (void)store->update_task(id, [&](ScheduledTask& t) {
          t.title = "v" + std::to_string(n);
          t.prompt = t.title;
          t.next_run_at = "2026-01-01T10:00:00+00:00";
        });
        if (n % 10 == 0) (void)store->remove_task("gone");
      }
      --writing;
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (writing.load() > 0) {
        for (const auto& t : store->list_tasks())
          if (t.title != "Task " + t.id && t.title != t.prompt) ++torn;
        (void)store->earliest_next_run("u1");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read(path), base::to_pretty(tasks_to_json(store->list_tasks())));
}

// More records than one write takes pieces: the file is written whole, in order, all the same.
TEST_F(StoreFiles, AListOfMoreRecordsThanOneWriteTakesIsWrittenWhole) {
  std::vector<ScheduledTask> many;
  for (int i = 0; i < 2500; ++i) many.push_back(make_task("t" + std::to_string(i)));
  auto store = stored(many);
  ASSERT_TRUE(store->update_task("t1200", [](ScheduledTask& t) { t.title = "changed"; })->has_value());
  // Compared whole, not shown: a line diff of texts this long takes more memory than a test has.
  EXPECT_TRUE(read(path) == base::to_pretty(tasks_to_json(store->list_tasks())));
  // A write that stops part way leaves the old file.
  const std::string before = read(path);
  {
    testsupport::FileSizeLimit full(before.size() / 2);
    EXPECT_FALSE(store->upsert_task(make_task("one more")).has_value());
  }
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});
}

TEST_F(StoreFiles, DueTasksAreTheActiveUsersEnabledOnes) {
  auto mine = make_task("mine");
  mine.next_run_at = "2026-01-01T10:00:00+00:00";
  auto exact = make_task("exact");
  exact.next_run_at = "2026-01-01T12:00:00+02:00";  // the same instant as now
  auto future = make_task("future");
  future.next_run_at = "2026-01-01T10:00:01Z";
  auto theirs = make_task("theirs");
  theirs.user_id = "u2";
  theirs.next_run_at = "2026-01-01T09:00:00Z";
  auto prefix = make_task("prefix");
  prefix.user_id = "u1 ";
  prefix.next_run_at = "2026-01-01T09:00:00Z";
  auto off = make_task("off");
  off.enabled = false;
  off.next_run_at = "2026-01-01T09:00:00Z";
  auto bad = make_task("bad");
  bad.next_run_at = "yesterday";
  auto undated = make_task("undated");
  std::vector<ScheduledTask> tasks{mine, exact, future, theirs, prefix, off, bad, undated};
  EXPECT_EQ(collect_due_task_ids(tasks, "u1", at("2026-01-01T10:00:00Z")),
            (std::vector<std::string>{"mine", "exact"}));
  EXPECT_EQ(collect_due_task_ids(tasks, "u2", at("2026-01-01T10:00:00Z")), std::vector<std::string>{"theirs"});
}

TEST_F(StoreFiles, WakeDelayFollowsTheEarliestRunOfTheActiveUser) {
  const fs::path user = dir / "scheduled-tasks-user.txt";
  const Instant now = at("2026-01-01T10:00:00Z");
  struct Case {
    const char* what;
    std::optional<std::string> user_file;
    std::vector<std::pair<std::string, std::string>> runs;  // user, nextRunAt
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {"0.4 s ahead", "u1", {{"u1", "2026-01-01T10:00:00.4Z"}}, 1s},
      {"1.5 s ahead", "u1", {{"u1", "2026-01-01T10:00:01.5Z"}}, 1500ms},
      {"three hours ahead", "u1", {{"u1", "2026-01-01T13:00:00Z"}}, 3h},
      {"overdue", "u1", {{"u1", "2026-01-01T09:00:00Z"}}, 1s},
      {"the earliest counts", "u1", {{"u1", "2026-01-01T13:00:00Z"}, {"u1", "2026-01-01T11:00:00+00:00"}}, 1h},
      {"other users are passed over", "u1", {{"u2", "2026-01-01T10:00:05Z"}, {"u1", "2026-01-01T10:01:00Z"}}, 1min},
      {"unparsable is passed over", "u1", {{"u1", "soon"}}, 60s},
      {"no dated task", "u1", {}, 60s},
      {"no active user file", std::nullopt, {{"u1", "2026-01-01T10:00:05Z"}}, 60s},
      {"an empty active user", " \n", {{"u1", "2026-01-01T10:00:05Z"}}, 60s},
      {"trimmed active user", "  u1\n", {{"u1", "2026-01-01T10:00:05Z"}}, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(user);
    if (c.user_file) write(user, *c.user_file);
    std::vector<ScheduledTask> tasks;
    for (const auto& [owner, next] : c.runs) {
      auto t = make_task("t" + std::to_string(tasks.size()));
      t.user_id = owner;
      t.next_run_at = next;
      tasks.push_back(t);
    }
    auto off = make_task("off");
    off.enabled = false;
    off.next_run_at = "2026-01-01T10:00:00.1Z";
    tasks.push_back(off);
    TaskStore store(path, tasks);
    EXPECT_EQ(next_wake_delay(store, user, now), c.expected);
  }
}

TEST_F(StoreFiles, ActiveUserFileIsTrimmedAndWrittenAsIs) {
  const fs::path user = dir / "sub" / "scheduled-tasks-user.txt";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  u1\n", "u1"},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80u 1\xc2\xa0", "u 1"},  // Unicode white space at the ends, the inside untouched
      {"u1\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    fs::remove_all(dir / "sub");
    if (c.file) {
      fs::create_directories(dir / "sub");
      write(user, *c.file);
    }
    EXPECT_EQ(read_active_user(user), c.expected);
  }
  fs::remove_all(dir / "sub");
  ASSERT_TRUE(write_active_user(user, "u-42").has_value());
  EXPECT_EQ(read(user), "u-42");
  ASSERT_TRUE(write_active_user(user, "").has_value());
  EXPECT_EQ(read(user), "");
  EXPECT_EQ(read_active_user(user), std::nullopt);
}

TEST_F(StoreFiles, TasksSettingsReadStrictlyAndWriteTheirFileForm) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    bool launch_at_login;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"launchAtLogin": true})", true},
      {"{\n  \"launchAtLogin\": true\n}\n\n", true},
      {R"({"launchAtLogin": true, "other": [1, 2]})", true},
      {R"({"other": 1, "launchAtLogin": true, "other": 2})", true},
      {"[true]", true},
      {"[false]", false},
      {"[true, true]", false},
      {"[]", false},
      {R"({"launchAtLogin": false})", false},
      {R"({"launchAtLogin": true, "launchAtLogin": true})", false},
      {R"({"launchAtLogin": true} x)", false},
      {R"({"launchAtLogin": "true"})", false},
      {R"({"launchAtLogin": null})", false},
      {R"({})", false},
      {"\xEF\xBB\xBF{\"launchAtLogin\": true}", false},
      {"{\"launchAtLogin\": true, \"x\": \"\xff\"}", false},
      {"", false},
  };
  auto settings_path = dir / "scheduled-tasks-settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    fs::remove(settings_path);
    if (c.file) write(settings_path, *c.file);
    auto store = load_tasks_settings(settings_path);
    EXPECT_EQ(store->get().launch_at_login, c.launch_at_login);
    if (c.file) {
      EXPECT_EQ(read(settings_path), *c.file);  // never repaired
    }
  }
  auto nested = dir / "new" / "scheduled-tasks-settings.json";
  ASSERT_TRUE(save_tasks_settings(nested, TasksSettings{true}).has_value());
  EXPECT_EQ(read(nested), "{\n  \"launchAtLogin\": true\n}");
  ASSERT_TRUE(save_tasks_settings(nested, TasksSettings{false}).has_value());
  EXPECT_EQ(read(nested), "{\n  \"launchAtLogin\": false\n}");
  EXPECT_EQ(fs::directory_iterator(dir / "new")->path().filename(), "scheduled-tasks-settings.json");
  EXPECT_EQ(TasksSettings{true}.to_json().dump(), R"({"launchAtLogin":true})");
  EXPECT_EQ(TasksSettings::read_json(platform::OrderedJson::parse("[1]")).error(), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace zorvi::scheduler
