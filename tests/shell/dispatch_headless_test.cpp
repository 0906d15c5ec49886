// The dispatcher behind the headless backend's control protocol: what a black-box driver sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/base64.h"
#include "context/app_context.h"
#include "platform/headless/headless_app.h"
#include "app/modules.h"
#include "platform/events.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;

// Output in append mode: replies written by async tasks always land at the end, even while the
// test reads earlier lines.
class AppendCapture {
 public:
  // The first open creates the file, or empties one left under the same name, because append mode
  // alone would keep old lines. The second open gives the handle that the app writes to.
  AppendCapture() {
    path_ = std::filesystem::path(::testing::TempDir()) / ("dispatch-headless-" + std::to_string(::getpid()) + ".out");
    file_ = std::fopen(path_.c_str(), "w+");
    std::fclose(file_);
    file_ = std::fopen(path_.c_str(), "a+");
  }
  ~AppendCapture() {
    std::fclose(file_);
    std::filesystem::remove(path_);
  }
  std::FILE* file() { return file_; }

  // Reads through a handle of its own, so the writer's position is not disturbed. A long line
  // arrives in several fgets pieces and is joined until its newline; a last line still being
  // written has none, so it is left out and picked up whole by a later call.
  std::vector<OrderedJson> lines() {
    std::vector<OrderedJson> out;
    std::FILE* in = std::fopen(path_.c_str(), "r");
    char buf[1 << 16];
    std::string line;
    while (in && std::fgets(buf, sizeof buf, in)) {
      line += buf;
      if (line.back() == '\n') {
        out.push_back(OrderedJson::parse(line));
        line.clear();
      }
    }
    if (in) std::fclose(in);
    return out;
  }
  // Waits for the reply line of `id`; the bound only keeps a broken test from hanging.
  OrderedJson reply(int id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& l : lines())
        if (l.contains("id") && l["id"] == id) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A null value after the deadline, so the caller's comparisons fail and the test ends.
    return OrderedJson();
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_;
};

// Runs the application's dispatcher inside a real HeadlessApp whose output goes to the
// AppendCapture file. A test hands in a JSON request and finds its answer by id among the written
// lines, so the checks cover the protocol's wire form and not just the reply object. None of the
// task states are registered.
class DispatchHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AppBuilder builder;
    builder.dispatch = app::dispatch_command;
    auto ctx = context::build_app_context(context::AssetTable{});
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with a null app.
    ASSERT_TRUE(ctx.has_value());
    platform::LaunchOptions options{platform::Backend::Headless, {"zorvi-desktop"}};
    app = std::make_shared<platform::headless::HeadlessApp>(std::move(builder), std::move(*ctx), options, out.file());
    for (const char* label : {"main", "launcher"}) {
      platform::WindowSpec window_spec;
      window_spec.label = label;
      ASSERT_TRUE(app->create_window(window_spec).has_value());
    }
  }

  // Takes the id, feeds the request in, drains the app and then polls the output, since an async
  // command's line may be written from its task a little later.
  OrderedJson request(OrderedJson r) {
    int id = r["id"];
    app->handle_request(r);
    app->drain();
    return out.reply(id);
  }

  // Each invoke uses a new id, because reply returns the first line that matches and a reused id
  // would find an old answer. Requests written by hand use 100 and 101 to stay clear of this
  // counter.
  int next_id = 1;
  OrderedJson invoke(std::string name, OrderedJson args = OrderedJson::object()) {
    return request(OrderedJson{{"id", next_id++}, {"invoke", std::move(name)}, {"args", std::move(args)}});
  }

  // Declared before app, so it is destroyed after it: the fixture lets go of the app before the
  // file it writes to is closed and removed.
  AppendCapture out;
  std::shared_ptr<platform::headless::HeadlessApp> app;
};

TEST_F(DispatchHeadless, CommandsAndUnknownNames) {
  auto hello = invoke("greet", OrderedJson{{"name", "Ada"}});
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["value"], "Hello, Ada! This greeting comes from the native side.");

  // Wrong case, a trailing space, one letter short and a changed last letter: each is refused, and
  // the error repeats the name just as it was sent.
  for (const char* name : {"Greet", "greet ", "gree", "set_meeting_detection_enablee"}) {
    auto unknown = invoke(name);
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], std::string("Command ") + name + " not found");
  }
}

TEST_F(DispatchHeadless, ArgumentAndStateFailures) {
  EXPECT_EQ(invoke("task_delete")["error"],
            "invalid args `id` for command `task_delete`: command task_delete missing required key id");
  EXPECT_EQ(invoke("task_delete", OrderedJson{{"id", 5}})["error"],
            "invalid args `id` for command `task_delete`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(invoke("task_delete", OrderedJson::array())["error"],
            "invalid args `id` for command `task_delete`: command task_delete missing required key id");
  auto state = invoke("tasks_list");
  EXPECT_EQ(state["ok"], false);
  EXPECT_EQ(state["error"].get<std::string>().rfind("state not managed for field `store` on command `tasks_list`", 0), 0u);

  // `body_base64` in place of `args` delivers the decoded bytes as the raw body, which leads to
  // the bytes-payload error instead of a missing key.
  auto raw = request(OrderedJson{{"id", 100}, {"invoke", "task_delete"}, {"body_base64", base::base64_encode("abc")}});
  EXPECT_EQ(raw["error"],
            "invalid args `id` for command `task_delete`: command task_delete expected a value for key id but the IPC "
            "call used a bytes payload");
  auto raw_ignored = request(OrderedJson{{"id", 101}, {"invoke", "get_platform"}, {"body_base64", base::base64_encode("abc")}});
  EXPECT_EQ(raw_ignored["value"], "windows");
}

TEST_F(DispatchHeadless, AsyncCommandsAnswerFromTheirTask) {
  // `anything` is not a key the command reads, so it is passed over and `suggestedName` is
  // reported missing.
  auto reply = invoke("save_file", OrderedJson{{"anything", 1}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "invalid args `suggestedName` for command `save_file`: command save_file missing required key suggestedName");
}

TEST_F(DispatchHeadless, EventsCarryTheirTarget) {
  ASSERT_TRUE(emit_event_to(*app, "main", "open-app", OrderedJson("/apps/x")).has_value());
  ASSERT_FALSE(emit_event(*app, "bad name", nullptr).has_value());
  ASSERT_TRUE(emit_event(*app, "tasks:changed", nullptr).has_value());
  std::vector<OrderedJson> events;
  for (auto& l : out.lines())
    if (l.contains("event")) events.push_back(l);
  // Three emits but two lines: the refused name must leave no trace in the output.
  ASSERT_EQ(events.size(), 2u);
  // Comparing the dumped text also fixes the order of the keys, which a comparison of values would
  // not show as plainly.
  EXPECT_EQ(events[0].dump(), R"({"event":"open-app","target":"main","payload":"/apps/x"})");
  EXPECT_EQ(events[1]["target"], "*");
}

}  // namespace
}  // namespace zorvi::shell
