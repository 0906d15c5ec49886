/*
 * Runs the scheduler engine against a fake chat server and a clock set by hand, and checks what a
 * turn stores, emits, reports and sends. Most tests save a task dated a chosen distance from the
 * clock, run one turn to its end, then compare the stored task, the app's events and the server's
 * request count. The engine shares the fixture's store, runner and token, so a test steers it by
 * changing those. A claimed run outlives its turn, so tests wait for the running count to reach
 * zero before relying on its result. The last test runs the whole loop on a clock whose sleeps
 * block.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "diagnostics/dsn.h"
#include "diagnostics/error_tracking.h"
#include "run_fixture.h"
#include "scheduler/active_user_path.h"
#include "scheduler/scheduler_engine.h"

namespace zorvi::scheduler {
namespace {

using testing_support::ndjson;
using testing_support::run_to_end;
using namespace std::chrono_literals;

class SchedulerEngineTest : public testing_support::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    user_path = dir / "scheduled-tasks-user.txt";
    ASSERT_TRUE(write_active_user(user_path, "u1"));
    wake = std::make_shared<SchedulerWake>();
    server.route("POST", "/chat/stream/agent", ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ok\"}"));
  }
  // Uses runner and user_path as they are at the call, so a test that replaces either does so
  // first.
  std::unique_ptr<SchedulerEngine> engine() { return std::make_unique<SchedulerEngine>(runner, user_path, wake); }
  // A task whose occurrence was due `late` before the clock's now.
  ScheduledTask due_task(std::string id, Schedule schedule, std::chrono::milliseconds late) {
    auto t = task(std::move(id), std::move(schedule));
    // The date is set directly and need not fit the schedule. With the clock at
    // 2026-01-01T00:00:00, a lateness of 1min gives 23:59 the day before, and a negative one such
    // as -1h gives 01:00, still to come.
    t.next_run_at = format_timestamp(Instant::from_system(clock.now() - late));
    return t;
  }
  static Schedule daily() {
    RecurrenceRule rule;
    rule.freq = RecurrenceFreq::Daily;
    rule.at_time = "09:00";
    rule.tz = "UTC";
    return Schedule::recurring(rule);
  }
  static Schedule every(std::uint32_t minutes) {
    RecurrenceRule rule;
    rule.freq = RecurrenceFreq::Interval;
    rule.every_minutes = minutes;
    rule.tz = "UTC";
    return Schedule::recurring(rule);
  }

  std::filesystem::path user_path;
  // Shared with the engine, so a notify from the test reaches the engine's wait.
  std::shared_ptr<SchedulerWake> wake;
};

TEST(GraceWindow, FollowsTheSchedule) {
  RecurrenceRule rule;
  rule.tz = "UTC";
  EXPECT_EQ(grace_window(Schedule::once("2026-01-01T00:00:00Z")), 86'400s);
  for (auto freq : {RecurrenceFreq::Daily, RecurrenceFreq::Weekly, RecurrenceFreq::Monthly}) {
    rule.freq = freq;
    EXPECT_EQ(grace_window(Schedule::recurring(rule)), 7'200s);
  }
  // The rule has no every_minutes yet, so this covers an interval without a length, which gets the
  // full hour.
  rule.freq = RecurrenceFreq::Interval;
  EXPECT_EQ(grace_window(Schedule::recurring(rule)), 3'600s);
  // An interval's window is its own length up to an hour: 15 minutes give 900 s, while 90 minutes
  // would give 5400 s and are held to 3600 s.
  rule.every_minutes = 15;
  EXPECT_EQ(grace_window(Schedule::recurring(rule)), 900s);
  rule.every_minutes = 90;
  EXPECT_EQ(grace_window(Schedule::recurring(rule)), 3'600s);
}

// The messages the engine hands to the error-tracking service, caught before they are sent.
class CapturedReports {
 public:
  // The server starts first because its port goes into the DSN.
  CapturedReports() {
    EXPECT_TRUE(ingest_.start());
    ingest_.route("POST", "/api/1/envelope/", testsupport::FakeResponse{200, {}, "{}"});
    auto dsn = diag::parse_dsn("http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ingest_.port()) + "/1");
    EXPECT_TRUE(dsn);
    diag::ErrorTrackingOptions options;
    options.dsn = *dsn;
    // No time is needed for delivery at shutdown, since messages are collected in the hook and not
    // from what the server receives.
    options.shutdown_timeout = 0ms;
    // An event without a message is kept as an empty string, so it still counts as a report.
    options.before_send = [this](diag::Event event) {
      std::lock_guard lock(mutex_);
      messages_.push_back(event.message.value_or(""));
      return event;
    };
    guard_ = diag::bind_error_tracking(diag::ErrorTrackingClient::start(std::move(options)));
  }
  // Empties the list as it reads it, so each check sees only the reports made since the last one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  testsupport::FakeHttpServer ingest_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  // Declared last so that it is destroyed first: the hook uses mutex_ and messages_, which must
  // still exist while the binding ends.
  diag::ErrorTrackingGuard guard_;
};

TEST_F(SchedulerEngineTest, ASaveThatFailsIsReportedOnceUntilSavingWorksAgain) {
  CapturedReports reports;
  // The store's folder becomes a file: nothing can be saved beside it. The active user is read
  // from elsewhere meanwhile.
  const auto folder = store->path().parent_path();
  const auto moved = folder.string() + ".away";
  user_path = folder.string() + "-user.txt";
  ASSERT_TRUE(write_active_user(user_path, "u1"));
  auto eng = engine();
  ASSERT_TRUE(store->upsert_task(task("undated", daily())));
  // The folder has to move away before a file can take its name. The stream is a temporary, closed
  // at the end of its statement.
  auto break_saves = [&] {
    std::filesystem::rename(folder, moved);
    std::ofstream(folder) << "not a folder";
  };
  auto mend_saves = [&] {
    std::filesystem::remove(folder);
    std::filesystem::rename(moved, folder);
  };
  const std::string dates = "Could not persist scheduled task dates: ";
  const std::string occurrence = "Could not persist scheduled task occurrence: ";
  // Exactly one report is wanted; only its start is compared, as the rest depends on the error.
  auto starts_with = [](const std::vector<std::string>& got, const std::string& prefix) {
    return got.size() == 1 && got[0].rfind(prefix, 0) == 0;
  };

  break_saves();
  EXPECT_FALSE(run_to_end(eng->turn()).changed);
  EXPECT_TRUE(starts_with(reports.take(), dates));
  EXPECT_FALSE(run_to_end(eng->turn()).changed);
  EXPECT_TRUE(reports.take().empty());  // once, not every turn
  // The date that could not be saved is not kept in the store either, so the next turn tries to
  // fill it again.
  EXPECT_FALSE(stored("undated").next_run_at);
  mend_saves();
  EXPECT_TRUE(run_to_end(eng->turn()).changed);
  EXPECT_TRUE(stored("undated").next_run_at);
  EXPECT_TRUE(reports.take().empty());

  // A claim that cannot be saved: told once, and again after a turn that saved.
  ASSERT_TRUE(store->upsert_task(due_task("due", daily(), 1min)));
  break_saves();
  for (int i = 0; i < 2; ++i) (void)run_to_end(eng->turn());
  EXPECT_TRUE(starts_with(reports.take(), occurrence));
  // No run is started for a claim that was not saved. The occurrence stays due, and the first turn
  // after mending sends it.
  EXPECT_EQ(server.request_count(), 0u);
  mend_saves();
  (void)run_to_end(eng->turn());
  EXPECT_TRUE(server.wait_for_requests(1));
  // The run must be over before the task is made due again, since an occurrence that comes due
  // during a run is dropped.
  EXPECT_TRUE(runner->running()->wait_for_count("due", 0)) << runner->running()->count("due") << " runs counted";
  ASSERT_TRUE(store->upsert_task(due_task("due", daily(), 1min)));
  break_saves();
  (void)run_to_end(eng->turn());
  EXPECT_TRUE(starts_with(reports.take(), occurrence));
  mend_saves();
  std::filesystem::remove(user_path);
}

TEST_F(SchedulerEngineTest, ARunThatEndsWithoutAnOutcomeWasInterrupted) {
  TaskRunnerOptions options = runner->options();
  // The run's task ends by an exception before it can hand anything back.
  options.token = []() -> base::Awaitable<std::expected<SessionToken, std::string>> {
    throw std::runtime_error("the run's task was torn down");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the
    // result is awaited and not at the call.
    co_return SessionToken{};
  };
  auto broken = std::make_shared<TaskRunner>(app, store, runner->http(), std::move(options));
  ASSERT_TRUE(store->upsert_task(task("t")));
  EXPECT_EQ(run_to_end(run_task_now(broken, task("t"))),
            (RunOutcome{"error", std::nullopt, "Run was interrupted", false, false}));
  // The mark and the permit must come back after an exception too. A leftover mark would make the
  // engine drop this task's later occurrences.
  EXPECT_EQ(broken->running()->count("t"), 0u);
  EXPECT_EQ(broken->permits().available(), TaskRunner::kMaxConcurrentRuns);
  EXPECT_FALSE(stored("t").last_run);
}

TEST_F(SchedulerEngineTest, ARecurringTaskDatedAheadOfTheClockIsRedated) {
  // Dated while the clock ran a year fast, as the next run after that year-ahead now.
  auto ahead = due_task("daily", daily(), -std::chrono::hours(24 * 365));
  auto hourly = due_task("hourly", every(60), -std::chrono::hours(24 * 365));
  auto once = due_task("once", Schedule::once("2027-01-01T00:00:00+00:00"), -std::chrono::hours(24 * 365));
  auto fine = due_task("fine", daily(), -1h);
  // Exactly the next daily run from now, which is the edge case: a date equal to that run is not
  // beyond it and stays.
  fine.next_run_at = "2026-01-01T09:00:00+00:00";
  for (const auto& t : {ahead, hourly, once, fine}) ASSERT_TRUE(store->upsert_task(t));
  auto eng = engine();
  std::vector<std::string> lines;
  eng->set_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  app->take_events();

  EXPECT_TRUE(run_to_end(eng->turn()).changed);
  EXPECT_EQ(stored("daily").next_run_at, "2026-01-01T09:00:00+00:00");
  EXPECT_EQ(stored("hourly").next_run_at, "2026-01-01T01:00:00+00:00");
  EXPECT_EQ(stored("once").next_run_at, once.next_run_at);  // a one-off keeps its time
  EXPECT_EQ(stored("fine").next_run_at, fine.next_run_at);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Scheduled task daily was due at " + *ahead.next_run_at +
                           ", beyond its next run from now; it is due at 2026-01-01T09:00:00+00:00 instead",
                       "Scheduled task hourly was due at " + *hourly.next_run_at +
                           ", beyond its next run from now; it is due at 2026-01-01T01:00:00+00:00 instead"}));
  // Two tasks were redated, yet the turn sends a single event.
  EXPECT_EQ(app->take_events(), std::vector<std::string>{"tasks:changed null"});
  // Saved, and not done again.
  EXPECT_EQ(load_task_store(store->path())->find_task("daily")->next_run_at, "2026-01-01T09:00:00+00:00");
  lines.clear();
  EXPECT_FALSE(run_to_end(eng->turn()).changed);
  EXPECT_TRUE(lines.empty());
}

TEST_F(SchedulerEngineTest, LatenessDecidesBetweenARunAndAMissedRecord) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::chrono::milliseconds late;
    bool runs;
  };
  // The windows are 7200 s for daily, 86400 s for a one-off and 900 s for the 15-minute interval.
  // Lateness equal to the window still runs and half a second more does not, so it must not be cut
  // to whole seconds before the comparison.
  const std::vector<Case> cases = {
      {"daily at the window", daily(), 7'200'000ms, true},
      {"daily half a second past", daily(), 7'200'500ms, false},
      {"one-off 23 h late", Schedule::once("2025-12-31T01:00:00+00:00"), 23h, true},
      {"one-off 30 h late", Schedule::once("2025-12-30T18:00:00+00:00"), 30h, false},
      {"15-minute interval an hour late", every(15), 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store lets "t" start with no runs in each case. The runner is rebuilt on it, and then
    // the engine on that runner.
    store = load_task_store(dir / (std::string(c.name) + ".json"));
    runner = std::make_shared<TaskRunner>(app, store, runner->http(), runner->options());
    auto e = engine();
    ASSERT_TRUE(store->upsert_task(due_task("t", c.schedule, c.late)));
    server.clear_requests();
    app->take_events();
    const auto turn = run_to_end(e->turn());
    EXPECT_TRUE(turn.changed);
    if (c.runs) {
      EXPECT_TRUE(server.wait_for_requests(1));
      // The run finishes before the next case swaps the store.
      EXPECT_TRUE(runner->running()->wait_for_count("t", 0)) << runner->running()->count("t") << " runs counted";
      EXPECT_EQ(stored("t").run_count, 1u);
    } else {
      const auto after = stored("t");
      ASSERT_TRUE(after.last_run);
      EXPECT_EQ(after.last_run->status, "skipped");
      EXPECT_EQ(after.last_run->error, "Missed while the app was closed");
      // The time of the turn that recorded the miss, not the time the task was due.
      EXPECT_EQ(after.last_run->at, "2026-01-01T00:00:00+00:00");
      EXPECT_EQ(after.last_run->thread_id, std::nullopt);
      EXPECT_EQ(after.last_run->summary, std::nullopt);
      EXPECT_FALSE(after.last_run->needs_clarification);
      EXPECT_FALSE(after.last_run->needs_approval);
      EXPECT_EQ(after.updated_at, "2026-01-01T00:00:00+00:00");
      // A miss counts neither as a failure nor as a run.
      EXPECT_EQ(after.consecutive_failures, 0u);
      EXPECT_EQ(after.enabled, true);
      EXPECT_EQ(after.run_count, 0u);
      EXPECT_EQ(server.request_count(), 0u);
      // One claim moves past now: one record, not one per lost occurrence.
      ASSERT_TRUE(after.next_run_at.has_value() || c.schedule.as_once());
      if (after.next_run_at) {
        // The 15-minute task was due at 23:00, so moving on by one interval would reach only 23:15
        // and leave it late again.
        EXPECT_GT(*parse_timestamp(*after.next_run_at), Instant::from_system(clock.now()));
      }
    }
  }
}

TEST_F(SchedulerEngineTest, WithoutATokenNothingIsClaimedAndTheLoopBacksOff) {
  // Made before the clock moves: the task falls due at 00:05, after the engine's start at 00:00,
  // so the miss below is put down to being signed out and not to a closed app.
  auto eng = engine();
  clock.advance(10min);  // due while the app runs
  auto t = due_task("t", daily(), 5min);
  ASSERT_TRUE(store->upsert_task(t));
  token.reset();
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < 8; ++i) {
    const auto turn = run_to_end(eng->turn());
    EXPECT_FALSE(turn.changed);
    delays.push_back(turn.delay);
  }
  // The delay doubles with each failed turn; after 32 s it would be 64 s and is held at 60 s.
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(stored("t"), t);
  EXPECT_TRUE(app->take_events().empty());

  // Three hours later with a token: recorded by its lateness then, and said why.
  clock.advance(3h);
  // It is now 03:10 and the task was due at 00:05, so it is 3 h 5 min late, past the two-hour
  // window.
  token = SessionToken{"tok", "u1"};
  const auto turn = run_to_end(eng->turn());
  EXPECT_TRUE(turn.changed);
  const auto missed = stored("t");
  EXPECT_EQ(missed.last_run->status, "skipped");
  EXPECT_EQ(missed.last_run->error, "Missed while signed out or offline");
  EXPECT_EQ(missed.last_run->thread_id, std::nullopt);
  EXPECT_EQ(missed.last_run->summary, std::nullopt);
  EXPECT_EQ(missed.last_run->at, "2026-01-01T03:10:00+00:00");
  EXPECT_EQ(missed.updated_at, "2026-01-01T03:10:00+00:00");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SchedulerEngineTest, AMissWhileTheAppWasClosedSaysSo) {
  ASSERT_TRUE(store->upsert_task(due_task("t", daily(), 3h)));
  (void)run_to_end(engine()->turn());
  const auto missed = stored("t");
  EXPECT_EQ(missed.last_run->error, "Missed while the app was closed");
  EXPECT_EQ(missed.last_run->at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(missed.last_run->thread_id, std::nullopt);
  EXPECT_EQ(missed.last_run->summary, std::nullopt);
  EXPECT_EQ(missed.updated_at, "2026-01-01T00:00:00+00:00");
}

TEST_F(SchedulerEngineTest, OnlyTheSignedInAccountsTasksAreClaimed) {
  auto other = due_task("other", daily(), 1min);
  // The task and the active-user file agree on u2; the token's account alone prevents the claim.
  other.user_id = "u2";
  ASSERT_TRUE(store->upsert_task(other));
  ASSERT_TRUE(write_active_user(user_path, "u2"));  // the page shows u2, the session is u1
  const auto turn = run_to_end(engine()->turn());
  EXPECT_FALSE(turn.changed);
  EXPECT_EQ(stored("other"), other);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SchedulerEngineTest, FillingDatesIsAChangeAndAQuietTurnSendsNothing) {
  auto undated = task("t", daily());
  ASSERT_TRUE(store->upsert_task(undated));
  auto eng = engine();
  auto first = run_to_end(eng->turn());
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(app->take_events(), std::vector<std::string>{"tasks:changed null"});
  EXPECT_TRUE(stored("t").next_run_at.has_value());
  auto second = run_to_end(eng->turn());
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(app->take_events().empty());
  EXPECT_EQ(second.delay, 60s);  // next 09:00 is more than a minute away
  EXPECT_EQ(token_fetches, 0);   // nothing was due, so the session was left alone
}

TEST_F(SchedulerEngineTest, ARunInProgressDropsTheNextOccurrence) {
  // One minute late is well within the 900 s window, so only the run in progress keeps this from
  // running.
  ASSERT_TRUE(store->upsert_task(due_task("t", every(15), 1min)));
  ASSERT_TRUE(runner->running()->try_mark_running("t", false));
  (void)run_to_end(engine()->turn());
  const auto after = stored("t");
  // A dropped occurrence moves the date on but leaves no record, unlike a missed one.
  EXPECT_FALSE(after.last_run);
  EXPECT_GT(*parse_timestamp(*after.next_run_at), Instant::from_system(clock.now()));
  EXPECT_EQ(server.request_count(), 0u);
  runner->running()->release("t");
  // One release is enough, so the dropped occurrence added no mark of its own.
  EXPECT_EQ(runner->running()->count("t"), 0u);
}

TEST_F(SchedulerEngineTest, WakeUpsMergeAndTheTimerStartsTheNextTurn) {
  base::ManualClock blocking(clock.now(), base::ManualClock::SleepMode::Block);
  TaskRunnerOptions options = runner->options();
  options.clock = &blocking;
  runner = std::make_shared<TaskRunner>(app, store, runner->http(), options);
  // Locked because the engine's loop fetches tokens while the test reads the count.
  auto fetches = [this] {
    std::lock_guard lock(token_mutex);
    return token_fetches;
  };
  // Each turn asks for a token (a task is due) but claims nothing: the session is another account's.
  ASSERT_TRUE(store->upsert_task(due_task("u", daily(), 1s)));
  token = SessionToken{"tok", "u2"};
  // Three wake-ups before the engine waits merge into one: the first turn, one early turn.
  wake->notify();
  wake->notify();
  wake->notify();
  auto eng = std::make_shared<SchedulerEngine>(runner, user_path, wake);
  // The engine is passed as a parameter because the coroutine keeps its own copy of that. A
  // capture would live in the temporary lambda, which is gone after this statement.
  auto handle = base::spawn_detached([](std::shared_ptr<SchedulerEngine> e) -> base::Awaitable<void> {
    co_await e->run();
  }(eng));
  ASSERT_TRUE(wait_for_token_fetches(2)) << fetches();
  ASSERT_TRUE(blocking.wait_for_waiters(1));
  // Waiting, with no wake-up left over to end the wait: no third turn can come by itself.
  EXPECT_FALSE(wake->signal().has_permit());
  EXPECT_EQ(fetches(), 2);
  // One during the wait ends it at once.
  wake->notify();
  ASSERT_TRUE(wait_for_token_fetches(3)) << fetches();
  // The session's own task is claimed and run when the wait runs out.
  {
    std::lock_guard lock(token_mutex);
    token = SessionToken{"tok", "u1"};
  }
  // The loop must be asleep again before the clock moves, or the advance could come too early to
  // end the wait.
  ASSERT_TRUE(blocking.wait_for_waiters(1));
  EXPECT_EQ(blocking.waiters(), 1u);
  blocking.advance(60s);
  EXPECT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(fetches(), 5);  // the fourth turn's, and the run's own
  handle.cancel();
  // The loop sleeps on the local blocking clock, so it has to be finished before this test
  // returns.
  ASSERT_TRUE(handle.wait_done());
  ASSERT_TRUE(runner->running()->wait_for_count("u", 0)) << runner->running()->count("u") << " runs counted";
}

}  // namespace
}  // namespace zorvi::scheduler
