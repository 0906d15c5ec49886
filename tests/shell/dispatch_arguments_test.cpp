// Argument and state readers, as the page sees their failures through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "command_call.h"
#include "releases/release_channel_state.h"
#include "scheduler/scheduler_wake.h"
#include "scheduler/task_store.h"
#include "platform/arguments.h"
#include "platform/dispatcher.h"

namespace zorvi::shell {
namespace {

using platform::Bytes;
using platform::OrderedJson;
using testing::call;
using testing::FakeApp;

// Sends real command names through the dispatcher with good, mistyped, missing and raw-byte
// arguments and checks the reply text. A fresh FakeApp holds none of the states these commands
// look up, so a test that needs them calls register_task_states or manages its own, and the
// missing-state tests rely on that bare start. Most tests go through call, which waits for the
// reply. The last two build a request and a ReplyBox by hand and pass them to spawn_command_task,
// because they check when, from which thread or how often the answer comes.
class DispatchArguments : public ::testing::Test {
 protected:
  // Registers the store and the wake object that task_delete reads after its arguments. Without
  // both, an accepted `id` would stop at a "state not managed" error before the command did its
  // work.
  void register_task_states() {
    // Under a file, so a command that gets as far as saving writes nothing anywhere.
    app->state().manage(std::make_shared<scheduler::TaskStore>("/dev/null/scheduled-tasks.json",
                                                               std::vector<scheduler::ScheduledTask>{}));
    app->state().manage(std::make_shared<scheduler::SchedulerWake>());
  }
  std::shared_ptr<FakeApp> app = FakeApp::make();
};

TEST_F(DispatchArguments, GreetAnswersTheNameAndNeedsIt) {
  auto hello = call(*app, "greet", OrderedJson{{"name", "Ada"}});
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello.value(), "Hello, Ada! This greeting comes from the native side.");

  auto missing = call(*app, "greet", OrderedJson::object());
  EXPECT_FALSE(missing.ok());
  // The text has two layers: the outer part names the argument and the command, and the reader's
  // own detail follows the colon. The other argument tests expect the same outer part.
  EXPECT_EQ(missing.error(), "invalid args `name` for command `greet`: command greet missing required key name");
}

// Each JSON kind sent where a text is expected, and where a boolean is expected.
TEST_F(DispatchArguments, WrongTypesGiveTheReadersMessage) {
  // One row drives two calls. `true`, for example, must be refused by task_delete with the as_text
  // detail, then be accepted by set_meeting_detection_enabled because as_boolean is nullptr.
  struct Case {
    OrderedJson value;
    const char* as_text;     // detail for task_delete's `id`; nullptr: accepted
    const char* as_boolean;  // detail for set_meeting_detection_enabled's `enabled`; nullptr: accepted
  };
  // The number rows pin down how values are spelled in the message: 2.0 keeps its `.0` and is not
  // called an integer, 1e21 is written out in full digits, and -0.0 keeps its sign. Quotes and
  // newlines inside a string come back escaped.
  const Case cases[] = {
      {nullptr, "invalid type: null, expected a string", "invalid type: null, expected a boolean"},
      {true, "invalid type: boolean `true`, expected a string", nullptr},
      {false, "invalid type: boolean `false`, expected a string", nullptr},
      {5, "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a boolean"},
      {-5, "invalid type: integer `-5`, expected a string", "invalid type: integer `-5`, expected a boolean"},
      {1.5, "invalid type: floating point `1.5`, expected a string", "invalid type: floating point `1.5`, expected a boolean"},
      {2.0, "invalid type: floating point `2.0`, expected a string", "invalid type: floating point `2.0`, expected a boolean"},
      {OrderedJson::parse("1e21"), "invalid type: floating point `1000000000000000000000.0`, expected a string",
       "invalid type: floating point `1000000000000000000000.0`, expected a boolean"},
      {OrderedJson::parse("-0.0"), "invalid type: floating point `-0.0`, expected a string", "invalid type: floating point `-0.0`, expected a boolean"},
      {"x", nullptr, "invalid type: string \"x\", expected a boolean"},
      {"say \"hi\"\n", nullptr, "invalid type: string \"say \\\"hi\\\"\\n\", expected a boolean"},
      {OrderedJson::array({1}), "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean"},
      {OrderedJson::object({{"a", 1}}), "invalid type: map, expected a string", "invalid type: map, expected a boolean"},
  };
  register_task_states();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto as_text = call(*app, "task_delete", OrderedJson{{"id", c.value}});
    if (c.as_text) {
      EXPECT_EQ(as_text.error(), std::string("invalid args `id` for command `task_delete`: ") + c.as_text);
    } else {
      // An accepted text lets the command run on against an empty store, so its own outcome is
      // left open; only an argument error would be wrong here.
      EXPECT_EQ(as_text.error().find("invalid args"), std::string::npos) << as_text.error();
    }
    auto as_boolean = call(*app, "set_meeting_detection_enabled", OrderedJson{{"enabled", c.value}});
    if (c.as_boolean) {
      EXPECT_EQ(as_boolean.error(),
                std::string("invalid args `enabled` for command `set_meeting_detection_enabled`: ") + c.as_boolean);
    } else {
      EXPECT_TRUE(as_boolean.ok()) << as_boolean.error();
    }
  }
}

TEST_F(DispatchArguments, RawBytesWhereAValueIsExpectedFail) {
  auto result = call(*app, "task_delete", Bytes{1, 2, 3});
  EXPECT_EQ(result.error(),
            "invalid args `id` for command `task_delete`: command task_delete expected a value for key id but the IPC "
            "call used a bytes payload");
  // Also for a text-or-null argument, which a missing key would not fail.
  auto optional = call(*app, "open_recorder_pill", Bytes{});
  // An empty byte vector still counts as a bytes payload, not as a body with no keys, so the
  // text-or-null rule does not help it.
  EXPECT_EQ(optional.error(),
            "invalid args `agentId` for command `open_recorder_pill`: command open_recorder_pill expected a value for "
            "key agentId but the IPC call used a bytes payload");
}

// The bytes are refused by the argument reader, not by dispatch itself. A command that reads no
// key never looks at the body, so it answers as usual.
TEST_F(DispatchArguments, RawBytesToACommandWithoutArgumentsAreIgnored) {
  auto platform_name = call(*app, "get_platform", Bytes{0xff, 0x00});
  ASSERT_TRUE(platform_name.ok());
  EXPECT_EQ(platform_name.value(), "windows");
  EXPECT_TRUE(call(*app, "frontmost_app", Bytes{}).ok());
}

// A body that is JSON but not an object has no keys.
TEST_F(DispatchArguments, NonObjectBodiesHaveEveryRequiredKeyMissing) {
  register_task_states();
  // The string "id" matches the name of a required key, yet it is a value and not a key, so it
  // must fail like the other bodies.
  for (const OrderedJson& body : {OrderedJson::array({"x", "y"}), OrderedJson("id"), OrderedJson(7), OrderedJson(nullptr), OrderedJson(true)}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(call(*app, "greet", body).error(),
              "invalid args `name` for command `greet`: command greet missing required key name");
    // `enabled` is missing as well, but `id` is read first and its failure ends the command.
    EXPECT_EQ(call(*app, "task_set_enabled", body).error(),
              "invalid args `id` for command `task_set_enabled`: command task_set_enabled missing required key id");
    // Text-or-null arguments read as null, so the command gets past them.
    auto pill = call(*app, "open_recorder_pill", body);
    EXPECT_EQ(pill.error().find("invalid args"), std::string::npos) << pill.error();
  }
}

// The order is the one in which the command reads its arguments, not the order of keys in the
// body. The first body lists `enabled` before `id` and has both wrong, yet `id` is reported.
TEST_F(DispatchArguments, OnlyTheFirstFailureInReadingOrderIsReported) {
  register_task_states();
  EXPECT_EQ(call(*app, "task_set_enabled", OrderedJson{{"enabled", "yes"}, {"id", 5}}).error(),
            "invalid args `id` for command `task_set_enabled`: invalid type: integer `5`, expected a string");
  // With `id` good, reading goes on to `enabled`. The text "true" is not converted to a boolean.
  EXPECT_EQ(call(*app, "task_set_enabled", OrderedJson{{"id", "t1"}, {"enabled", "true"}}).error(),
            "invalid args `enabled` for command `task_set_enabled`: invalid type: string \"true\", expected a boolean");
  // `title` is read before `schedule` is looked at.
  EXPECT_EQ(call(*app, "task_edit", OrderedJson{{"id", "t1"}, {"prompt", "p"}, {"schedule", 3}}).error(),
            "invalid args `title` for command `task_edit`: command task_edit missing required key title");
  EXPECT_EQ(call(*app, "task_edit", OrderedJson{{"id", "t1"}, {"title", "t"}, {"prompt", "p"}, {"schedule", 3}}).error(),
            "invalid args `schedule` for command `task_edit`: invalid type: integer `3`, expected internally tagged "
            "enum Schedule");
}

TEST_F(DispatchArguments, UnreadKeysAreIgnoredAndOptionalTextMayBeNullOrAbsent) {
  // `extra` holds an array that no reader asks for, so it cannot cause a type error.
  auto detection = call(*app, "set_meeting_detection_enabled", OrderedJson{{"enabled", false}, {"extra", {1, 2}}});
  ASSERT_TRUE(detection.ok()) << detection.error();
  EXPECT_TRUE(detection.value().is_null());

  // An explicit null, an empty object and a body with one key absent must all get past the
  // readers.
  for (const OrderedJson& body : {OrderedJson{{"agentId", nullptr}}, OrderedJson::object(), OrderedJson{{"agentId", "a"}, {"orgId", nullptr}}}) {
    auto pill = call(*app, "open_recorder_pill", body);
    EXPECT_EQ(pill.error().find("invalid args"), std::string::npos) << pill.error();
  }
  // Optional covers only null and absence; a value of another type still fails, with the same
  // detail as for a required text.
  EXPECT_EQ(call(*app, "open_recorder_pill", OrderedJson{{"agentId", 5}}).error(),
            "invalid args `agentId` for command `open_recorder_pill`: invalid type: integer `5`, expected a string");
}

TEST_F(DispatchArguments, AMissingStateIsNamedByItsKey) {
  // call is given no body here, so it sends an empty object. That is enough for tasks_list, which
  // gets as far as its state lookup.
  EXPECT_EQ(call(*app, "tasks_list").error(),
            "state not managed for field `store` on command `tasks_list`; the state must be registered at start-up "
            "before the command is used");
  // Arguments come first for task_delete, then "store", then "sched".
  EXPECT_EQ(call(*app, "task_delete").error().rfind("invalid args `id`", 0), 0u);
  // With only the store present, a valid `id` brings task_delete to its second state, so the error
  // moves on to `sched`. The rfind(..., 0) == 0 form tests for a prefix and leaves the rest of the
  // message open.
  app->state().manage(std::make_shared<scheduler::TaskStore>("/nonexistent", std::vector<scheduler::ScheduledTask>{}));
  EXPECT_EQ(call(*app, "task_delete", OrderedJson{{"id", "t"}}).error().rfind("state not managed for field `sched` on command `task_delete`", 0), 0u);
}

// The order is the reverse of task_delete's: with both the state and `id` missing, the state is
// reported, and `id` comes up only once the state is managed.
TEST_F(DispatchArguments, ReleaseDiscardReadsItsStateBeforeItsId) {
  EXPECT_EQ(call(*app, "release_channel_discard").error().rfind(
                "state not managed for field `state` on command `release_channel_discard`", 0),
            0u);
  auto state = std::make_shared<releases::ReleaseChannelState>();
  // The test keeps its own pointer to the managed state, so it can watch the offers change as the
  // commands run.
  state->offers().emplace("offer-1", releases::PendingRelease{});
  app->state().manage(state);
  EXPECT_EQ(call(*app, "release_channel_discard").error(),
            "invalid args `id` for command `release_channel_discard`: command release_channel_discard missing "
            "required key id");
  // Discarding an unknown id succeeds with null and must leave the other offer in place; only the
  // matching id removes it.
  auto unknown = call(*app, "release_channel_discard", OrderedJson{{"id", "nope"}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown.value().is_null());
  EXPECT_EQ(state->offers().size(), 1u);
  EXPECT_TRUE(call(*app, "release_channel_discard", OrderedJson{{"id", "offer-1"}}).ok());
  EXPECT_TRUE(state->offers().empty());
}

// An async command's task reads its arguments after dispatch has reported the call handled.
TEST_F(DispatchArguments, AsyncArgumentFailuresArriveFromTheTask) {
  // The handler lambda captures nothing and reaches the latch and the thread id through these
  // statics. The latch itself is a local of the test, and box.wait() keeps it alive until the task
  // is past it.
  static std::latch* gate = nullptr;
  static std::atomic<std::thread::id> task_thread;
  std::latch open(1);
  gate = &open;
  platform::AsyncHandler handler = [](platform::App&, platform::CommandRequest& request) -> boost::asio::awaitable<void> {
    // Holds the task back until the test has seen the box unanswered; without it the reply could
    // arrive first and make that check a race.
    gate->wait();
    // Stored before the argument is read, so the value is in place by the time the failure reply
    // releases box.wait().
    task_thread = std::this_thread::get_id();
    // The body is an empty object, so this read fails and answers with the error; the resolve
    // below is not reached.
    ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "task_run_now", "id"));
    request.reply.resolve(id);
  };

  testing::ReplyBox box;
  auto request = testing::make_request("task_run_now", OrderedJson::object(), box);
  platform::spawn_command_task(*app, handler, std::move(request));
  EXPECT_FALSE(box.answered());
  open.count_down();
  auto reply = box.wait();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(testing::json_of(reply),
            "invalid args `id` for command `task_run_now`: command task_run_now missing required key id");
  EXPECT_NE(task_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatchArguments, AHandlerThatThrowsStillAnswersOnce) {
  testing::ReplyBox box;
  auto request = testing::make_request("x", OrderedJson::object(), box);
  platform::spawn_command_task(
      *app,
      [](platform::App&, platform::CommandRequest& r) -> boost::asio::awaitable<void> {
        (void)r.body;
        // The co_return after the throw makes this lambda a coroutine, so the exception leaves
        // from the task's body and not from the call that creates it.
        throw std::runtime_error("boom");
        co_return;
      },
      std::move(request));
  auto reply = box.wait();
  EXPECT_FALSE(reply.ok);
  // The exception's own text becomes the error, with no "invalid args" part in front.
  EXPECT_EQ(testing::json_of(reply), "boom");
  EXPECT_EQ(box.count(), 1u);
}

}  // namespace
}  // namespace zorvi::shell
