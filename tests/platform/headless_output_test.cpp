// Answers that many commands give at once on the workers go out in batches: each line whole,
// each call answered once, and a command's own lines, short and long, in the order it wrote them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "headless_fixture.h"
#include "platform/dispatcher.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLongNote = 3 * 4096;  // longer than the pipe's atomic write

// Writes a short note and a second one, long for every third call, then answers with its number.
boost::asio::awaitable<void> note_then_answer(App& app, CommandRequest& request) {
  const auto& body = std::get<OrderedJson>(request.body);
  int n = body.at("n").get<int>();
  app.emit(EventTarget::all(), "note", OrderedJson{{"n", n}, {"pad", std::string(8, 'x')}});
  app.emit(EventTarget::all(), "more", OrderedJson{{"n", n}, {"pad", std::string(n % 3 == 0 ? kLongNote : 8, 'x')}});
  request.reply.resolve(n);
  co_return;
}

TEST(HeadlessOutput, ManyAnswersAtOnceAreWholeLinesEachOnceAfterTheirCommandsEarlierLines) {
  testing::CapturedOutput out;
  AppBuilder builder;
  builder.dispatch = [](App& app, CommandRequest& request) {
    if (request.name != "note_then_answer") return false;
    spawn_command_task(app, note_then_answer, std::move(request));
    return true;
  };
  auto app = testing::make_headless(std::move(builder), out);
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main).has_value());
  const std::size_t lines_before = out.lines().size();

  constexpr int kCalls = 3000;
  for (int id = 1; id <= kCalls; ++id)
    app->handle_request(OrderedJson{{"id", id}, {"invoke", "note_then_answer"}, {"args", {{"n", id}}}});
  // A command that no longer counts as running has had its lines written.
  ASSERT_TRUE(wait_for_running_commands(0, 60s));

  std::vector<OrderedJson> lines;
  ASSERT_NO_THROW(lines = out.lines()) << "a line was cut or two ran together";
  std::map<int, std::size_t> answered_at, noted_at, more_at;
  for (std::size_t at = lines_before; at < lines.size(); ++at) {
    const auto& line = lines[at];
    if (line.contains("event")) {
      bool more = line["event"] == "more";
      ASSERT_TRUE(more || line["event"] == "note") << line["event"];
      int n = line["payload"]["n"];
      EXPECT_EQ(line["payload"]["pad"].get<std::string>().size(), more && n % 3 == 0 ? kLongNote : 8u);
      EXPECT_TRUE((more ? more_at : noted_at).emplace(n, at).second) << line["event"] << " " << n << " twice";
      continue;
    }
    ASSERT_TRUE(line.contains("id")) << line.dump();
    int id = line["id"];
    EXPECT_EQ(line["ok"], true);
    EXPECT_EQ(line["value"], id);
    EXPECT_TRUE(answered_at.emplace(id, at).second) << "call " << id << " answered twice";
  }
  ASSERT_EQ(answered_at.size(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(noted_at.size(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(more_at.size(), static_cast<std::size_t>(kCalls));
  for (auto [id, at] : answered_at) {
    EXPECT_LT(noted_at[id], more_at[id]) << "call " << id << "'s lines out of order";
    EXPECT_LT(more_at[id], at) << "call " << id << " answered before its notes";
  }
}

}  // namespace
}  // namespace zorvi::platform
