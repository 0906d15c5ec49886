#include <gtest/gtest.h>

#include "platform/command.h"
#include "run_fixture.h"
#include "scheduler/module.h"
#include "scheduler/scheduler_engine.h"

namespace zorvi::scheduler {
namespace {

using platform::OrderedJson;
using testing_support::ndjson;
using testing_support::run_to_end;

class TaskRunNow : public testing_support::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    app->state().manage(store);
    app->state().manage(runner);
    app->state().manage(std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &clock));
    server.route("POST", "/chat/stream/agent", ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ran\"}"));
  }

  struct Answer {
    bool ok = false;
    OrderedJson value;
  };
  Answer call(OrderedJson args) {
    auto request = std::make_shared<platform::CommandRequest>();
    request->name = "task_run_now";
    request->body = std::move(args);
    auto answer = std::make_shared<Answer>();
    request->reply = platform::ReplyHandle([answer](platform::Reply reply) {
      answer->ok = reply.ok;
      answer->value = std::get<OrderedJson>(reply.value);
    });
    run_to_end(commands::task_run_now(*app, *request));
    return *answer;
  }
};

TEST_F(TaskRunNow, ErrorsComeInCheckOrderAndChangeNothing) {
  auto t = task("t1");
  t.next_run_at = "2025-12-31T00:00:00+00:00";  // due
  ASSERT_TRUE(store->upsert_task(t));
  struct Case {
    const char* name;
    OrderedJson args;
    std::optional<SessionToken> session;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no id", OrderedJson{{"expectedUser", "u1"}}, SessionToken{"tok", "u1"},
       "invalid args `id` for command `task_run_now`: command task_run_now missing required key id"},
      {"mistyped user", OrderedJson{{"id", "t1"}, {"expectedUser", 5}}, SessionToken{"tok", "u1"},
       "invalid args `expectedUser` for command `task_run_now`: invalid type: integer `5`, expected a string"},
      {"unknown task", OrderedJson{{"id", "nope"}, {"expectedUser", "u1"}}, std::nullopt, "Task not found."},
      {"shown account differs", OrderedJson{{"id", "t1"}, {"expectedUser", "u2"}}, std::nullopt,
       "This task belongs to another account — switch accounts to run it."},
      {"signed out", OrderedJson{{"id", "t1"}, {"expectedUser", "u1"}}, std::nullopt, "Sign in to run this task."},
      {"session of another account", OrderedJson{{"id", "t1"}, {"expectedUser", "u1"}}, SessionToken{"tok", "u2"},
       "This task belongs to another account — switch accounts to run it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token = c.session;
    const auto answer = call(c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    EXPECT_EQ(stored("t1"), t);
    EXPECT_EQ(runner->running()->count("t1"), 0u);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TaskRunNow, ADueTaskIsClaimedSoTheEngineDoesNotRunItAgain) {
  auto t = task("t1");
  t.enabled = false;  // run-now does not look
  t.next_run_at = "2025-12-31T00:00:00+00:00";
  ASSERT_TRUE(store->upsert_task(t));
  const auto answer = call(OrderedJson{{"id", "t1"}, {"expectedUser", "u1"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(),
            R"({"status":"success","summary":"ran","needsClarification":false,"needsApproval":false})");
  const auto after = stored("t1");
  EXPECT_EQ(after.next_run_at, std::nullopt);  // the one-off's occurrence is taken
  EXPECT_EQ(after.run_count, 1u);
  // Released as the run ends.
  EXPECT_TRUE(runner->running()->wait_for_count("t1", 0)) << runner->running()->count("t1") << " runs counted";
}

TEST_F(TaskRunNow, ItRunsBesideAScheduledRunOfTheSameTask) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  ASSERT_TRUE(runner->running()->try_mark_running("t1", true));
  const auto answer = call(OrderedJson{{"id", "t1"}, {"expectedUser", "u1"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(server.request_count(), 1u);
  // The scheduled run's mark stays.
  EXPECT_TRUE(runner->running()->wait_for_count("t1", 1)) << runner->running()->count("t1") << " runs counted";
  runner->running()->release("t1");
}

}  // namespace
}  // namespace zorvi::scheduler
