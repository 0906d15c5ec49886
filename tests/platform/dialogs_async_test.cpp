// The dialogs as a waiting command sees them: the dialog opens on the main thread and the answer
// reaches the coroutine, which held no thread meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "headless_fixture.h"
#include "platform/dialogs_async.h"
#include "platform/dispatcher.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;

std::optional<Reply> run_until_answered(headless::HeadlessApp& app, AsyncHandler handler) {
  // The reply comes back through the main thread, as a page's does; a late one finds its slot.
  auto answer = std::make_shared<std::optional<Reply>>();
  CommandRequest request;
  request.name = "test";
  request.reply = ReplyHandle([&app, answer](Reply reply) {
    app.run_on_main_thread([answer, reply = std::move(reply)]() mutable { *answer = std::move(reply); });
  });
  spawn_command_task(app, handler, std::move(request));
  // The bound only keeps a broken build from hanging the suite.
  app.drain_until([&] { return answer->has_value(); }, 30s);
  return *answer;
}

boost::asio::awaitable<void> pick(App& app, CommandRequest& request) {
  auto folder = co_await pick_folder(app, "Choose a folder");
  auto saved = co_await pick_save_path(app, "Save as", "notes.txt");
  auto yes = co_await confirm(app, "Sure?", "Really");
  request.reply.resolve(OrderedJson::array({folder ? OrderedJson(folder->string()) : OrderedJson(), saved ? OrderedJson(saved->string()) : OrderedJson(), yes}));
}

TEST(DialogsAsync, AnswersReachTheWaitingCommand) {
  struct Case {
    std::string name;
    OrderedJson script;
    OrderedJson expected;
  };
  const Case cases[] = {
      {"picked", {{"folder_pick", "/home/u/docs"}, {"save_pick", "/home/u/notes.txt"}, {"confirm", true}},
       OrderedJson::array({"/home/u/docs", "/home/u/notes.txt", true})},
      {"cancelled", {{"folder_pick", nullptr}, {"save_pick", nullptr}, {"confirm", false}},
       OrderedJson::array({nullptr, nullptr, false})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedOutput out;
    auto app = testing::make_headless(AppBuilder{}, out);
    app->handle_request(OrderedJson{{"id", 1}, {"script", c.script}});
    auto reply = run_until_answered(*app, pick);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok);
    EXPECT_EQ(std::get<OrderedJson>(reply->value), c.expected);
  }
}

}  // namespace
}  // namespace zorvi::platform
