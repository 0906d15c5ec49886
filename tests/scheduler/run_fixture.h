/*
 * Lets a test run tasks without a window, a real account or a remote server. A test derives from
 * RunFixture, adjusts the token, the clock or the server's answers, drives the runner, and then
 * reads the store, the recorded events and the token counters. The token callbacks and the wait
 * share token_mutex, so a test that touches those fields while the runner works must take it too.
 */
#pragma once
// An application that records the events it is asked to send, a task store in a temporary
// folder and a runner whose API base is a local fake and whose tokens and clock the test sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "scheduler/task_runner.h"
#include "scheduler/task_store.h"
#include "support/fake_http_server.h"
#include "support/run_to_end.h"

namespace zorvi::scheduler::testing_support {

namespace fs = std::filesystem;
using platform::OrderedJson;

class RecordingApp : public platform::App {
 public:
  RecordingApp() : context_(*context::build_app_context(context::AssetTable{})) {}
  platform::Backend backend() const override { return platform::Backend::Headless; }
  const context::AppContext& context() const override { return context_; }
  // Runs the task at once on the calling thread. As is_main_thread is true on any thread, work
  // bound to the main thread needs no event loop here.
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
  // Keeps one string per event, made of the name, a blank and the payload's JSON, and drops the
  // target. Tests can then compare events as plain text.
  void emit(const platform::EventTarget&, std::string_view name, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + payload.dump());
  }
  platform::ListenerId listen(std::string, platform::EventHandler) override { return {}; }
  void unlisten(platform::ListenerId) override {}
  platform::StateRegistry& state() override { return states_; }
  const platform::Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

  // Hands over the events and leaves the list empty, so a second call returns just those sent
  // since the first.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  context::AppContext context_;
  platform::StateRegistry states_;
  platform::Services services_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using testsupport::run_to_end;

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("scheduler-run-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Has to come before the options, which take the server's address.
    ASSERT_TRUE(server.start());
    store = load_task_store(dir / "scheduled-tasks.json");
    app = std::make_shared<RecordingApp>();
    TaskRunnerOptions options;
    // The second base differs by its /dev prefix, so the path of a request tells which one was
    // used.
    options.api_base = {server.base_url(), server.base_url() + "/dev"};
    options.clock = &clock;
    options.system_zone = [] { return std::optional<std::string>("Europe/Berlin"); };
    // Failed fetches count too, since the counter goes up before token is looked at. Nothing is
    // awaited while the lock is held, so it is released on the thread that took it.
    options.token = [this]() -> base::Awaitable<std::expected<SessionToken, std::string>> {
      std::lock_guard lock(token_mutex);
      ++token_fetches;
      token_fetched.notify_all();
      if (!token) co_return std::unexpected(std::string("Not signed in"));
      co_return *token;
    };
    // Only a refresh hands out another token, as the accounts' cache would.
    options.refresh = [this](std::string refused) -> base::Awaitable<std::expected<SessionToken, std::string>> {
      std::lock_guard lock(token_mutex);
      refused_tokens.push_back(std::move(refused));
      if (!refreshed) co_return std::unexpected(std::string("The token service refused"));
      co_return *refreshed;
    };
    base::HttpClientOptions http;
    http.timeout = std::chrono::seconds(20);
    runner = std::make_shared<TaskRunner>(app, store, base::HttpClient(http), std::move(options));
  }
  void TearDown() override {
    server.stop();
    fs::remove_all(dir);
  }

  // Blocks until the runner has asked for a token `count` times, from turns and runs on the
  // runtime's threads.
  bool wait_for_token_fetches(int count) {
    std::unique_lock lock(token_mutex);
    // count is a total since the fixture was built. A total already reached returns at once; ten
    // seconds without reaching it return false.
    return token_fetched.wait_for(lock, std::chrono::seconds(10), [&] { return token_fetches >= count; });
  }

  // The default run time is the very instant the clock starts at, and the user is the default
  // token's, u1. The task is only built here; the test has to store it.
  ScheduledTask task(std::string id, Schedule schedule = Schedule::once("2026-01-01T00:00:00+00:00")) {
    ScheduledTask t;
    t.id = std::move(id);
    t.title = "Title";
    t.prompt = "Say hi";
    t.agent_id = "agent";
    t.org_id = "org";
    t.user_id = "u1";
    t.schedule = std::move(schedule);
    t.enabled = true;
    t.source = "manual";
    t.created_at = "2025-01-01T00:00:00+00:00";
    t.updated_at = t.created_at;
    return t;
  }
  ScheduledTask stored(const std::string& id) {
    auto found = store->find_task(id);
    EXPECT_TRUE(found.has_value());
    return found.value_or(ScheduledTask{});
  }

  testsupport::FakeHttpServer server;
  fs::path dir;
  base::ManualClock clock{base::SystemTime(std::chrono::milliseconds(1'767'225'600'000)),
                          base::ManualClock::SleepMode::Advance};
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<TaskRunner> runner;
  std::mutex token_mutex;
  std::condition_variable token_fetched;
  // Emptying it makes the token callback answer as if nobody were signed in.
  std::optional<SessionToken> token = SessionToken{"tok", "u1"};
  int token_fetches = 0;
  std::optional<SessionToken> refreshed = SessionToken{"tok-new", "u1"};
  std::vector<std::string> refused_tokens;
};

inline testsupport::FakeResponse ndjson(std::string body, int status = 200) {
  return testsupport::FakeResponse{status, {{"Content-Type", "application/x-ndjson"}}, std::move(body)};
}

}  // namespace zorvi::scheduler::testing_support
