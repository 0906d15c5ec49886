/*
 * Runs the scheduler's command handlers against real stores on disk and checks what they answer,
 * save and signal. The fixture puts the stores, the wake signal, the active-user path and a manual
 * clock into a fake application's state registry, where the handlers look them up. call() then
 * invokes one handler directly and hands back its reply. Tests compare that answer with the store
 * in memory and with the file loaded afresh, because a failed save can leave the two different.
 * Checking for a wake-up also takes it, so each check speaks for the steps since the previous one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/file_util.h"
#include "base/log.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "platform/command.h"
#include "scheduler/active_user_path.h"
#include "scheduler/module.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_store.h"
#include "scheduler/tasks_settings.h"

namespace zorvi::scheduler {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Stands in for the login service: it notes which switch was asked for, and with fail set it
// refuses with a fixed text that the tests expect to see in the command's answer.
class FakeAutostart : public platform::AutostartService {
 public:
  platform::Status enable() override { return record("enable"); }
  platform::Status disable() override { return record("disable"); }
  std::expected<bool, std::string> is_enabled() const override { return false; }
  std::vector<std::string> calls;
  bool fail = false;

 private:
  platform::Status record(std::string what) {
    // Noted before the failure check, so a refused call still shows up in calls; a test can tell
    // "tried and failed" from "not tried".
    calls.push_back(std::move(what));
    if (fail) return std::unexpected(std::string("no autostart folder"));
    return {};
  }
};

// An application with states and services only: the task commands need nothing else.
class CommandApp : public platform::App {
 public:
  // The services table holds the address of this object's own autostart member, so the application
  // has to stay where it was built. An empty asset table is enough for the context, as no window
  // is opened.
  CommandApp() : context_(*context::build_app_context(context::AssetTable{})) { services_.autostart = &autostart; }
  platform::Backend backend() const override { return platform::Backend::Headless; }
  const context::AppContext& context() const override { return context_; }
  // Runs the task inline, so whatever a command posts here has finished when the call returns, and
  // no event loop is needed. is_main_thread() answers true to match.
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  bool is_main_thread() const override { return true; }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(platform::WindowSpec) override {
    return std::unexpected(std::string("no windows here"));
  }
  std::shared_ptr<platform::Window> get_window(std::string_view) const override { return nullptr; }
  std::vector<std::shared_ptr<platform::Window>> windows() const override { return {}; }
  void emit(const platform::EventTarget&, std::string_view, const Json&) override {}
  platform::ListenerId listen(std::string, platform::EventHandler) override { return {}; }
  void unlisten(platform::ListenerId) override {}
  platform::StateRegistry& state() override { return states_; }
  const platform::Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

  FakeAutostart autostart;

 private:
  context::AppContext context_;
  platform::StateRegistry states_;
  platform::Services services_;
};

// The reply as the tests see it: on success the value is the command's result, on failure it is
// the error text as a JSON string.
struct Answer {
  bool ok = false;
  Json value;
};

using Handler = void (*)(platform::App&, platform::CommandRequest&);

// Called by the name the dispatcher knows it by, which its failure texts repeat.
Answer call(platform::App& app, Handler handler, Json args) {
  Answer answer;
  bool answered = false;
  platform::CommandRequest request;
  // Finds the name by comparing function pointers in the command table. A handler missing from the
  // table leaves the name empty, which the check below reports.
  for (const auto& entry : kCommands)
    if (entry.sync == handler) request.name = entry.name;
  EXPECT_FALSE(request.name.empty()) << "not a scheduler command";
  request.body = std::move(args);
  request.caller = {"main", "main", "zorvi-app://localhost/index.html"};
  // The callback writes into locals of this function by reference, so the handler has to reply
  // before it returns. That is also what the check on answered demands: a handler that replied
  // later would fail the test.
  request.reply = platform::ReplyHandle([&](platform::Reply reply) {
    answered = true;
    answer.ok = reply.ok;
    // Scheduler commands are expected to reply with JSON; std::get throws if the reply holds
    // another kind of value.
    answer.value = std::get<Json>(reply.value);
  });
  handler(app, request);
  EXPECT_TRUE(answered);
  return answer;
}

// Gives each test a fresh directory and application, with the stores also reachable directly, so a
// test can prepare records without going through a command and look behind the answer.
class TaskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's files.
    dir = fs::path(::testing::TempDir()) /
          ("scheduler-commands-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so remove what an earlier run may have left; the stores
    // below must start from an empty directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Neither file exists yet: the task list starts empty and the settings start at their
    // defaults.
    store = load_task_store(dir / "scheduled-tasks.json");
    settings = load_tasks_settings(dir / "scheduled-tasks-settings.json");
    wake = std::make_shared<SchedulerWake>();
    // The quarter second is there to be seen: a date taken from this clock is written with ".250",
    // while dates computed from a schedule's own time have no fraction.
    clock = std::make_shared<base::ManualClock>(base::SystemTime(std::chrono::milliseconds(1'767'225'600'250)),
                                                base::ManualClock::SleepMode::Advance);  // 2026-01-01T00:00:00.250Z
    app.state().manage(store);
    app.state().manage(settings);
    app.state().manage(wake);
    app.state().manage(std::make_shared<ActiveUserPath>(ActiveUserPath{dir / "scheduled-tasks-user.txt"}));
    // The explicit type registers the manual clock as the base Clock; with a deduced type it would
    // go in as ManualClock.
    app.state().manage<base::Clock>(clock);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A valid, enabled task with no next run date. Records made here go straight into the store,
  // past the checks and dating of the commands, so a test that needs a date sets it itself.
  ScheduledTask task(std::string id, Schedule schedule = Schedule::once("2026-03-01T09:30:00+01:00")) {
    ScheduledTask t;
    t.id = std::move(id);
    t.title = "T";
    t.prompt = "P";
    t.agent_id = "g";
    t.org_id = "o";
    t.user_id = "u1";
    t.schedule = std::move(schedule);
    t.enabled = true;
    t.source = "s";
    t.created_at = "2025-01-01T00:00:00Z";
    t.updated_at = t.created_at;
    return t;
  }
  // Whether a wake-up is pending; takes it.
  bool woken() {
    // Looking at the permit does not use it up; the zero-length wait does. A second call therefore
    // returns false until something wakes the scheduler again.
    bool pending = wake->signal().has_permit();
    if (pending) wake->signal().wait_for(std::chrono::nanoseconds(0));
    return pending;
  }

  CommandApp app;
  fs::path dir;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TasksSettingsStore> settings;
  std::shared_ptr<SchedulerWake> wake;
  std::shared_ptr<base::ManualClock> clock;
};

// The command does not filter by user: a task of another user is answered too, second because it
// was stored second.
TEST_F(TaskCommands, ListAnswersEveryTaskOfEveryUserInStoreOrder) {
  auto theirs = task("b");
  theirs.user_id = "someone else";
  ASSERT_TRUE(store->upsert_task(task("a")).has_value());
  ASSERT_TRUE(store->upsert_task(theirs).has_value());
  auto answer = call(app, &commands::tasks_list, Json::object());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, tasks_to_json(store->list_tasks()));
  EXPECT_EQ(answer.value.size(), 2u);
  EXPECT_EQ(answer.value[1]["userId"], "someone else");
}

// The id is looked up before the prompt is judged, so an unknown id with a blank prompt answers
// "Task not found." The refusals must leave the stored record equal to the original, its update
// time included.
TEST_F(TaskCommands, SetPromptChecksInOrderAndLeavesTheRestAlone) {
  auto original = task("a", Schedule::once("2026-03-01T09:30:00+01:00"));
  original.next_run_at = "2026-03-01T08:30:00+00:00";
  original.run_count = 3;
  ASSERT_TRUE(store->upsert_task(original).has_value());
  struct Case {
    const char* what;
    Json args;
    std::optional<std::string> error;
  };
  // The blank prompt ends in U+3000, the ideographic space, so the blank check has to know Unicode
  // white space and not only the ASCII kind.
  const Case cases[] = {
      {"unknown id before the blank prompt", {{"id", "zz"}, {"prompt", "  "}}, "Task not found."},
      {"blank prompt", {{"id", "a"}, {"prompt", " \n\t\u3000"}}, "Prompt can't be empty."},
      {"missing prompt", {{"id", "a"}},
       "invalid args `prompt` for command `task_set_prompt`: command task_set_prompt missing required key prompt"},
      {"a prompt that is no string", {{"id", "a"}, {"prompt", 5}},
       "invalid args `prompt` for command `task_set_prompt`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(app, &commands::task_set_prompt, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, *c.error);
  }
  EXPECT_EQ(*store->find_task("a"), original);

  auto answer = call(app, &commands::task_set_prompt, {{"id", "a"}, {"prompt", "  new words \n"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Only the trimmed prompt and the update time may differ. The run count of 3 and the next run
  // date stay, since a new prompt does not move the schedule.
  auto expected = original;
  expected.prompt = "new words";
  expected.updated_at = "2026-01-01T00:00:00.250+00:00";
  EXPECT_EQ(answer.value, expected.to_json());
  EXPECT_EQ(load_task_store(store->path())->find_task("a"), expected);
  // No due time has changed, so the scheduler is left asleep. This covers the refused calls above
  // as well.
  EXPECT_FALSE(woken());
}

// Switching on computes a next run date, switching off removes it, and both reset the failure
// count, save and wake the scheduler.
TEST_F(TaskCommands, SetEnabledDatesOnSwitchingOnAndClearsOnSwitchingOff) {
  // 09:30 at +02:00 is 07:30 UTC, half a year before the test clock, and the last run two seconds
  // later marks the task as finished.
  auto past_once = task("once", Schedule::once("2025-06-01T09:30:00+02:00"));
  past_once.last_run = LastRun{"2025-06-01T07:30:02+00:00", "success"};
  past_once.consecutive_failures = 4;
  past_once.next_run_at = "2025-06-01T07:30:00+00:00";
  RecurrenceRule rule;
  rule.freq = RecurrenceFreq::Interval;
  rule.every_minutes = 30;
  rule.tz = "UTC";
  auto interval = task("interval", Schedule::recurring(rule));
  ASSERT_TRUE(store->upsert_task(past_once).has_value());
  ASSERT_TRUE(store->upsert_task(interval).has_value());
  (void)woken();

  struct Case {
    const char* id;
    bool enabled;
    const char* next_run_at;  // after the call
  };
  // The cases build on each other: the first clears the one-off's date, so the second shows it
  // being computed anew. The interval case counts from the clock: 00:00:00.250 plus 30 minutes is
  // 00:30:00.250.
  const Case cases[] = {
      {"once", false, "null"},
      {"once", true, "2025-06-01T07:30:00+00:00"},  // passed and already run: due at once again
      {"interval", true, "2026-01-01T00:30:00.250+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.enabled ? " on" : " off"));
    auto answer = call(app, &commands::task_set_enabled, {{"id", c.id}, {"enabled", c.enabled}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(woken());
    // Read from the file and not from memory, so a command that forgot to save would fail here.
    auto stored = load_task_store(store->path())->find_task(c.id).value();
    EXPECT_EQ(stored.enabled, c.enabled);
    EXPECT_EQ(stored.next_run_at.value_or("null"), c.next_run_at);
    // The one-off starts with 4 failures and its first case is switching off, so that direction
    // has to reset the count too.
    EXPECT_EQ(stored.consecutive_failures, 0u);
    EXPECT_EQ(stored.updated_at, "2026-01-01T00:00:00.250+00:00");
  }
  // Switching off and on keeps the record of the last run, although the one-off is dated again.
  EXPECT_EQ(store->find_task("once")->last_run, past_once.last_run);

  // An unknown id is answered as a success here, unlike in task_set_prompt, but nothing is saved
  // and nobody is woken. Comparing the raw text would show even a change of layout.
  const std::string before = base::read_file(store->path()).value();
  auto unknown = call(app, &commands::task_set_enabled, {{"id", "nope"}, {"enabled", true}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());
  EXPECT_FALSE(woken());
  EXPECT_EQ(base::read_file(store->path()).value(), before);
}

// Deletion does not ask whether the id existed: it saves and wakes either way, and succeeds either
// way.
TEST_F(TaskCommands, DeleteRewritesTheFileAndWakesEvenForAnUnknownId) {
  ASSERT_TRUE(store->upsert_task(task("a")).has_value());
  ASSERT_TRUE(store->upsert_task(task("b")).has_value());
  (void)woken();
  auto answer = call(app, &commands::task_delete, {{"id", "a"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_TRUE(woken());
  EXPECT_EQ(load_task_store(store->path())->list_tasks().size(), 1u);

  // With the file gone, only a new save can bring it back. Deleting an unknown id does so, and the
  // file again holds the one remaining task.
  fs::remove(store->path());
  EXPECT_TRUE(call(app, &commands::task_delete, {{"id", "nope"}}).ok);
  EXPECT_TRUE(woken());
  EXPECT_EQ(load_task_store(store->path())->list_tasks().size(), 1u);
}

// The change is made in memory first and is not rolled back when saving fails, so the caller gets
// an error although the running scheduler already sees the change.
TEST_F(TaskCommands, AFailedSaveIsReportedAndTheChangeKeptInMemory) {
  ASSERT_TRUE(store->upsert_task(task("a")).has_value());
  // Saving goes through this temporary name, so a directory in its place makes each save fail
  // while the real file stays readable. The task has to be stored before this line.
  fs::create_directory(dir / "scheduled-tasks.json.tmp");
  struct Case {
    const char* what;
    Handler handler;
    Json args;
  };
  // Delete comes last because the other two need the task; the failed saves before it do not take
  // it out of memory.
  const Case cases[] = {
      {"set prompt", &commands::task_set_prompt, {{"id", "a"}, {"prompt", "kept in memory"}}},
      {"set enabled", &commands::task_set_enabled, {{"id", "a"}, {"enabled", false}}},
      {"delete", &commands::task_delete, {{"id", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(app, c.handler, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Could not save this task. Please try again.");
  }
  EXPECT_FALSE(store->find_task("a").has_value());
  EXPECT_EQ(load_task_store(store->path())->list_tasks().size(), 1u);  // the file kept the old list
}

// Reading answers the stored value, and writing first saves, then calls the login service. With no
// settings file the answer is the default, false.
TEST_F(TaskCommands, SettingsAreAnsweredFromMemoryAndSwitchLaunchAtLogin) {
  auto got = call(app, &commands::tasks_get_settings, Json::object());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value.dump(), R"({"launchAtLogin":false})");

  auto set = call(app, &commands::tasks_set_settings, {{"newSettings", {{"launchAtLogin", true}, {"x", 1}}}});
  ASSERT_TRUE(set.ok);
  EXPECT_TRUE(set.value.is_null());
  // The unknown key x is dropped, since the file is written from the typed settings and not from
  // the argument. The text has no newline at its end.
  EXPECT_EQ(base::read_file(settings->path()).value(), "{\n  \"launchAtLogin\": true\n}");
  EXPECT_EQ(app.autostart.calls, std::vector<std::string>{"enable"});
  EXPECT_EQ(call(app, &commands::tasks_get_settings, Json::object()).value.dump(), R"({"launchAtLogin":true})");

  // An object without the key is refused and not taken as false; the reader's text comes back with
  // the argument and command names in front.
  auto bad = call(app, &commands::tasks_set_settings, {{"newSettings", Json::object()}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `newSettings` for command `tasks_set_settings`: missing field `launchAtLogin`");
}

// A save that fails answers its text and changes nothing; a login service that fails answers its
// text, with the saved value kept for the next start to apply again.
TEST_F(TaskCommands, SettingsFailuresAreAnswered) {
  ASSERT_TRUE(call(app, &commands::tasks_set_settings, {{"newSettings", {{"launchAtLogin", true}}}}).ok);
  fs::remove(settings->path());
  // A directory where the settings file belongs makes the save fail without needing special file
  // permissions.
  fs::create_directory(settings->path());
  // The text of a failed save depends on the system, so it is obtained by making the same save
  // directly and compared with the command's answer.
  const auto save_error = save_tasks_settings(settings->path(), TasksSettings{}).error();
  ASSERT_FALSE(save_error.empty());
  // The array is the positional form of the settings, its only element being launchAtLogin.
  auto off = call(app, &commands::tasks_set_settings, {{"newSettings", Json::array({false})}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value, save_error);
  EXPECT_EQ(app.autostart.calls, std::vector<std::string>{"enable"});  // not acted on
  // Memory is changed only after a successful save, unlike in the task store, so the old value
  // true is still answered.
  EXPECT_EQ(call(app, &commands::tasks_get_settings, Json::object()).value.dump(), R"({"launchAtLogin":true})");

  // The directory is empty, so remove() takes it away and the next save can succeed; from here on
  // only the login service fails.
  fs::remove(settings->path());
  app.autostart.fail = true;
  auto failed = call(app, &commands::tasks_set_settings, {{"newSettings", Json::array({false})}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no autostart folder");
  EXPECT_EQ(app.autostart.calls, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_EQ(base::read_file(settings->path()).value(), "{\n  \"launchAtLogin\": false\n}");
  EXPECT_EQ(call(app, &commands::tasks_get_settings, Json::object()).value.dump(), R"({"launchAtLogin":false})");
}

// Only one receiver can ever be installed in a process, so the log is read in a child of its own.
class SettingsLog final : public log::Receiver {
 public:
  bool enabled(const log::Metadata&) override { return true; }
  void log(const log::Record& record) override {
    // Writes level, target and message on one line, the form the expected texts below are matched
    // against. The std::string copies supply the terminating zero that %s needs.
    std::fprintf(stderr, "%s %s %s\n", std::string(log::level_name(record.meta.level)).c_str(),
                 std::string(record.meta.target).c_str(), std::string(record.message).c_str());
  }
};

TEST_F(TaskCommands, SettingsFailuresAreLogged) {
  // In this style the child starts the test program again and runs this test up to the death test,
  // so it does its own SetUp in a directory with its own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fail_with = [&](bool save_fails) {
    // Static, because the log keeps using the receiver after this function's locals would be gone.
    static SettingsLog receiver;
    // A separate exit code, so that a receiver that could not be installed is not mistaken for a
    // command that logged nothing.
    if (!log::set_receiver(&receiver)) std::_Exit(3);
    // Saving comes before the login service, so with this directory in place the first warning is
    // the one about saving, although the service is set to fail too.
    if (save_fails) fs::create_directory(settings->path());
    app.autostart.fail = true;
    (void)call(app, &commands::tasks_set_settings, {{"newSettings", {{"launchAtLogin", true}}}});
    // _Exit does not flush the standard streams, so the log line is pushed out before it.
    std::fflush(stderr);
    std::_Exit(0);
  };
  // The pattern stops after "failed: " because the rest is the system's own text. The second
  // pattern can go on, as its text comes from the fake service.
  EXPECT_EXIT(fail_with(true), ::testing::ExitedWithCode(0),
              "WARN zorvi_desktop_app_lib::scheduler::settings tasks settings: saving failed: ");
  EXPECT_EXIT(fail_with(false), ::testing::ExitedWithCode(0),
              "WARN zorvi_desktop_app_lib::scheduler::settings tasks settings: turning launch at login on failed: "
              "no autostart folder");
}

// The id is not trimmed, and null and a missing key both write an empty file. The empty cases
// follow a filled one, so they also show that old text is replaced and not kept.
TEST_F(TaskCommands, ActiveUserIsWrittenAsReceived) {
  const fs::path user = dir / "scheduled-tasks-user.txt";
  struct Case {
    Json args;
    const char* file;
  };
  const Case cases[] = {
      {{{"userId", " u1 "}}, " u1 "},
      {{{"userId", nullptr}}, ""},
      {Json::object(), ""},
      {{{"userId", "u2"}}, "u2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(app, &commands::tasks_set_active_user, c.args);
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(woken());
    EXPECT_EQ(base::read_file(user).value(), c.file);
  }
}

// An input with blank title and prompt and without model or suggestionId, the least that creation
// accepts; the workspace and the schedule are what the tests vary.
Json new_task(std::string org, Json schedule = {{"kind", "once"}, {"runAt", "2026-03-01T09:30:00+01:00"}}) {
  return {{"title", " "}, {"prompt", ""}, {"agentId", "g"}, {"orgId", std::move(org)}, {"userId", "u1"},
          {"schedule", std::move(schedule)}, {"source", "manual"}, {"devMode", false}};
}

TEST_F(TaskCommands, CreateValidatesThenCountsTheWorkspaceThenStores) {
  auto created = call(app, &commands::task_create, {{"input", new_task("o1")}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_TRUE(woken());
  const Json& t = created.value;
  // A version 4 UUID in text form: 36 characters, with the version digit at index 14, after 8 + 1
  // + 4 + 1 characters.
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(t["id"].get<std::string>()[14], '4');
  EXPECT_EQ(t["title"], " ");  // nothing trimmed on creation
  EXPECT_EQ(t["prompt"], "");
  EXPECT_EQ(t["schedule"]["runAt"], "2026-03-01T09:30:00+01:00");
  // The schedule keeps the time as it was typed, 09:30 at +01:00, while the next run date is the
  // same moment in UTC, 08:30.
  EXPECT_EQ(t["nextRunAt"], "2026-03-01T08:30:00+00:00");
  EXPECT_EQ(t["createdAt"], "2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(t["updatedAt"], t["createdAt"]);
  EXPECT_EQ(t["enabled"], true);
  EXPECT_TRUE(t["model"].is_null());
  EXPECT_TRUE(t["suggestionId"].is_null());
  EXPECT_EQ(t["schemaVersion"], 1);
  EXPECT_EQ(load_task_store(store->path())->list_tasks().at(0).to_json(), t);

  // Counts from 1 because one task exists already: 49 more bring the workspace o1 to exactly 50,
  // all of which must be accepted.
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(call(app, &commands::task_create, {{"input", new_task("o1")}}).ok);
  struct Case {
    const char* what;
    Json input;
    std::string error;
  };
  // The workspace is full by now, so the bad schedule proves that validation comes before
  // counting: it answers its own error and not the limit.
  const Case cases[] = {
      {"the 51st", new_task("o1"), "You can have at most 50 scheduled tasks per workspace."},
      {"a bad schedule before the limit", new_task("o1", {{"kind", "once"}, {"runAt", "soon"}}), "Invalid run time."},
      {"a missing key", Json{{"title", "t"}},
       "invalid args `input` for command `task_create`: missing field `prompt`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(app, &commands::task_create, {{"input", c.input}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // The positional form, in declared order and ending with suggestionId and model. It is accepted
  // despite the full workspace o1 because the limit is counted per workspace and this one is o2.
  auto other = call(app, &commands::task_create,
                    {{"input", Json::array({"t", "p", "g", "o2", "u9", Json::array({"once", "2030-01-01T00:00:00Z"}),
                                            "s", true, "sugg", ""})}});
  ASSERT_TRUE(other.ok) << other.value;
  // Creation keeps an empty model as an empty text; it does not turn it into null as editing does.
  EXPECT_EQ(other.value["model"], "");
  EXPECT_EQ(other.value["suggestionId"], "sugg");
  // 50 in o1 and one in o2: the refused inputs left nothing behind.
  EXPECT_EQ(store->list_tasks().size(), 51u);
}

// The record is replaced as a whole, but its next run and update times are set by the command. A
// new date is computed when the schedule changed or the id is new.
TEST_F(TaskCommands, UpdateReplacesTheWholeRecordAndSetsItsOwnDates) {
  auto finished = task("done", Schedule::once("2025-06-01T09:30:00+02:00"));
  finished.last_run = LastRun{"2025-06-01T07:30:02+00:00", "success"};
  ASSERT_TRUE(store->upsert_task(finished).has_value());

  struct Case {
    const char* what;
    Json task;
    const char* next_run_at;
  };
  auto as_json = [](ScheduledTask t) { return t.to_json(); };
  auto same_time = finished;
  same_time.title = "renamed";
  same_time.next_run_at = "2000-01-01T00:00:00Z";  // the argument's own date is never taken
  auto moved = finished;
  moved.schedule = Schedule::once("2027-01-01T00:00:00Z");
  // Midnight at -05:00 is 05:00 UTC. The date is long past and the task is disabled, and it is
  // still dated, because an unknown id takes the path of a new record.
  auto fresh = task("fresh", Schedule::once("2020-01-01T00:00:00-05:00"));
  fresh.enabled = false;
  const Case cases[] = {
      {"a finished one-off edited without moving its time is not dated again", as_json(same_time), "null"},
      {"moving its time dates it", as_json(moved), "2027-01-01T00:00:00+00:00"},
      {"an unknown id is appended and dated even when disabled", as_json(fresh), "2020-01-01T05:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(app, &commands::task_update, {{"task", c.task}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(woken());
    EXPECT_EQ(answer.value["nextRunAt"].is_null() ? "null" : answer.value["nextRunAt"].get<std::string>(), c.next_run_at);
    EXPECT_EQ(answer.value["updatedAt"], "2026-01-01T00:00:00.250+00:00");
    EXPECT_EQ(store->find_task(answer.value["id"].get<std::string>())->to_json(), answer.value);
  }
  // Two of the three updates carried the id "done" and replaced the same record; only "fresh" was
  // added.
  EXPECT_EQ(store->list_tasks().size(), 2u);
  auto bad = call(app, &commands::task_update, {{"task", {{"id", "x"}}}});
  EXPECT_EQ(bad.value, "invalid args `task` for command `task_update`: missing field `title`");
}

// Checks run in a fixed order: the schedule's form, its validity, the prompt, then the id. A
// refused case also has the later faults in it, so its error text shows which check came first.
TEST_F(TaskCommands, EditTrimsTitlesPromptsAndModels) {
  auto base_task = task("a", Schedule::once("2026-05-01T00:00:00Z"));
  base_task.model = "kept";
  ASSERT_TRUE(store->upsert_task(base_task).has_value());
  const Json daily = {{"kind", "recurring"}, {"rule", {{"freq", "daily"}, {"atTime", "09:00"}, {"tz", "UTC"}}}};
  // Blank titles are made from the first 48 characters of the trimmed prompt. Both prompts have
  // 60, but the second is 61 bytes long, so cutting by bytes would give one y too few.
  const std::string sixty(60, 'x');
  const std::string umlauts = "\xc3\xbc" + std::string(59, 'y');  // 60 characters, 61 bytes
  struct Case {
    const char* what;
    Json args;
    std::optional<std::string> error;
    std::string title;
    Json model;
  };
  // The accepted cases edit the same task in turn. A missing or null model keeps the old one, " m
  // " is stored with its spaces, and a blank one sets null.
  const Case cases[] = {
      {"a bad schedule first", {{"id", "nope"}, {"title", ""}, {"prompt", ""}, {"schedule", {{"kind", "x"}}}},
       "invalid args `schedule` for command `task_edit`: unknown variant `x`, expected `once` or `recurring`", "", nullptr},
      {"an invalid schedule before the prompt",
       {{"id", "nope"}, {"title", ""}, {"prompt", ""}, {"schedule", {{"kind", "once"}, {"runAt", "no"}}}},
       "Invalid run time.", "", nullptr},
      {"a blank prompt before the id", {{"id", "nope"}, {"title", ""}, {"prompt", " "}, {"schedule", daily}},
       "Prompt can't be empty.", "", nullptr},
      {"an unknown id", {{"id", "nope"}, {"title", ""}, {"prompt", "p"}, {"schedule", daily}}, "Task not found.", "",
       nullptr},
      {"blank title from a long prompt", {{"id", "a"}, {"title", "  "}, {"prompt", " " + sixty + " "}, {"schedule", daily}},
       std::nullopt, std::string(48, 'x'), "kept"},
      {"characters, not bytes", {{"id", "a"}, {"title", ""}, {"prompt", umlauts}, {"schedule", daily}, {"model", nullptr}},
       std::nullopt, "\xc3\xbc" + std::string(47, 'y'), "kept"},
      {"a short prompt whole", {{"id", "a"}, {"title", ""}, {"prompt", "short"}, {"schedule", daily}, {"model", " m "}},
       std::nullopt, "short", " m "},
      {"a blank model clears it", {{"id", "a"}, {"title", " Named "}, {"prompt", "p"}, {"schedule", daily}, {"model", "  "}},
       std::nullopt, "Named", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(app, &commands::task_edit, c.args);
    if (c.error) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, *c.error);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(woken());
    EXPECT_EQ(answer.value["title"], c.title);
    EXPECT_EQ(answer.value["model"], c.model);
    // The clock stands just after midnight UTC, so the next daily run at 09:00 falls on the same
    // day.
    EXPECT_EQ(answer.value["nextRunAt"], "2026-01-01T09:00:00+00:00");
    EXPECT_EQ(answer.value["schedule"], daily);
    EXPECT_EQ(store->find_task("a")->to_json(), answer.value);
  }
  // Editing does not switch a task on again: while it is disabled, even a valid schedule gives no
  // next run date.
  ASSERT_TRUE(call(app, &commands::task_set_enabled, {{"id", "a"}, {"enabled", false}}).ok);
  auto disabled = call(app, &commands::task_edit, {{"id", "a"}, {"title", "t"}, {"prompt", "p"}, {"schedule", daily}});
  EXPECT_TRUE(disabled.value["nextRunAt"].is_null());
}

// An application without registered states gets an ordinary failure answer that names the absent
// state and the command.
TEST_F(TaskCommands, AMissingStateIsNamed) {
  CommandApp bare;
  auto answer = call(bare, &commands::tasks_list, Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "state not managed for field `store` on command `tasks_list`; the state must be registered at start-up "
            "before the command is used");
}

}  // namespace
}  // namespace zorvi::scheduler
