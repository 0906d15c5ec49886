// Async commands as coroutines: many waiting at once hold no threads, a cheap command still
// answers meanwhile, and cancelling waiting commands answers them and releases what they queued for.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/co.h"
#include "base/semaphore.h"
#include "headless_fixture.h"
#include "platform/dispatcher.h"
#include "support/counter.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name is `name`.
std::size_t named_threads(std::string_view name) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string line;
      n += std::getline(comm, line) && line == name;
    }
    ::closedir(dir);
  }
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Answers in the order they arrive, from any thread.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Reply> replies;

  ReplyHandle handle() {
    return ReplyHandle([this](Reply reply) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(reply));
      changed.notify_all();
    });
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return replies.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
};

// Commands that have reached their wait, counted once they are suspended in it.
struct Waiting : testsupport::Counter {
  // Posted to the command's own strand, the count runs after the turn the command is in now,
  // which ends only once the command has queued the wait it goes on to.
  boost::asio::awaitable<void> count_once_waiting() {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [this] { add(); });
  }
};

base::AsyncMutex g_lock;
base::AsyncSemaphore g_permits(1);
Waiting g_waiting;

boost::asio::awaitable<void> wait_on_timer(App&, CommandRequest& request) {
  co_await g_waiting.count_once_waiting();
  co_await base::sleep_for(5s);
  request.reply.resolve("timer");
}

boost::asio::awaitable<void> wait_on_lock(App&, CommandRequest& request) {
  co_await g_waiting.count_once_waiting();
  auto guard = co_await g_lock.async_lock();
  request.reply.resolve("lock");
}

boost::asio::awaitable<void> wait_on_permit(App&, CommandRequest& request) {
  co_await g_waiting.count_once_waiting();
  auto permit = co_await g_permits.async_acquire();
  request.reply.resolve("permit");
}

boost::asio::awaitable<void> answer_at_once(App&, CommandRequest& request) {
  request.reply.resolve("cheap");
  co_return;
}

// Blocks one task on every worker at once, which only a full pool can serve; false when the
// pool never got there.
bool every_worker_serves() {
  const unsigned workers = base::Runtime::global().worker_count();
  std::mutex mutex;
  std::condition_variable changed;
  unsigned arrived = 0, left = 0;
  bool release = false;
  for (unsigned i = 0; i < workers; ++i)
    base::Runtime::global().post_worker([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      ++left;
      changed.notify_all();
    });
  std::unique_lock lock(mutex);
  bool all = changed.wait_for(lock, 20s, [&] { return arrived == workers; });
  release = true;
  changed.notify_all();
  // The tasks use this frame: it stays until each of them has run and let go.
  changed.wait(lock, [&] { return left == workers; });
  return all;
}

// Set when the state that carries it is destroyed, with the app that holds it.
struct AppGone {
  struct Sentinel {
    explicit Sentinel(std::shared_ptr<AppGone> g) : gone(std::move(g)) {}
    ~Sentinel() {
      std::lock_guard lock(gone->mutex);
      gone->done = true;
      gone->changed.notify_all();
    }
    std::shared_ptr<AppGone> gone;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  bool happened() {
    std::lock_guard lock(mutex);
    return done;
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done; });
  }
};

void spawn(App& app, AsyncHandler handler, Replies& replies) {
  CommandRequest request;
  request.name = "test";
  request.reply = replies.handle();
  spawn_command_task(app, handler, std::move(request));
}

TEST(AsyncCommands, AThousandWaitingCommandsHoldNoThreadsAndCancellingReleasesTheirPlaces) {
  testing::CapturedOutput out;
  auto app = testing::make_headless(AppBuilder{}, out);

  // The runtime is up before counting: its threads are there from the first command on.
  Replies warm;
  spawn(*app, answer_at_once, warm);
  ASSERT_TRUE(warm.wait_for_count(1, 5s));
  // Each worker starts the next and names itself before it serves: once every worker has taken one
  // of these tasks at the same time, all of them are there.
  ASSERT_TRUE(every_worker_serves());
  ASSERT_EQ(named_threads("zorvi-worker"), base::Runtime::global().worker_count());
  const std::size_t threads_before = thread_count();

  auto held_lock = g_lock.try_lock();
  auto held_permit = g_permits.try_acquire();
  ASSERT_TRUE(held_lock && held_permit);
  g_waiting.reset();

  Replies waiting;
  constexpr int kEach = 334;
  for (int i = 0; i < kEach; ++i) {
    spawn(*app, wait_on_timer, waiting);
    spawn(*app, wait_on_lock, waiting);
    spawn(*app, wait_on_permit, waiting);
  }
  ASSERT_TRUE(g_waiting.wait_for(3 * kEach, 10s));
  ASSERT_EQ(g_waiting.value(), 3 * kEach);
  EXPECT_EQ(running_command_count(), static_cast<std::size_t>(3 * kEach));
  EXPECT_EQ(g_permits.waiting(), static_cast<std::size_t>(kEach));
  EXPECT_LE(thread_count(), threads_before);

  // A cheap command is not stuck behind them.
  Replies cheap;
  spawn(*app, answer_at_once, cheap);
  ASSERT_TRUE(cheap.wait_for_count(1, 2s));
  EXPECT_EQ(waiting.count(), 0u);

  cancel_running_commands();
  ASSERT_TRUE(waiting.wait_for_count(3 * kEach, 10s));
  for (const auto& reply : waiting.replies) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(std::get<OrderedJson>(reply.value), std::string(kCommandCancelled));
  }
  EXPECT_EQ(g_permits.waiting(), 0u);
  EXPECT_TRUE(wait_for_running_commands(0, 5s));
  EXPECT_EQ(running_command_count(), 0u);

  // Nobody queued is left to take them when the test lets go.
  held_lock.reset();
  held_permit.reset();
  EXPECT_FALSE(g_lock.is_locked());
  EXPECT_EQ(g_permits.available(), 1u);
}

// Not a coroutine: it fails while it is called, before there is a coroutine to spawn.
boost::asio::awaitable<void> fail_before_starting(App&, CommandRequest&) { throw std::runtime_error("no task"); }

TEST(AsyncCommands, AHandlerThatFailsBeforeItsCoroutineExistsAnswersOnceAndTheOthersGoOn) {
  testing::CapturedOutput out;
  auto app = testing::make_headless(AppBuilder{}, out);
  // Sent together, so they start together.
  Replies replies;
  constexpr int kEach = 40;
  for (int i = 0; i < kEach; ++i) {
    spawn(*app, answer_at_once, replies);
    spawn(*app, fail_before_starting, replies);
  }
  ASSERT_TRUE(replies.wait_for_count(2 * kEach, 5s));
  // Once every task has ended, no second answer to any call can come.
  ASSERT_TRUE(wait_for_running_commands(0, 20s));
  ASSERT_EQ(running_command_count(), 0u);
  ASSERT_EQ(replies.count(), static_cast<std::size_t>(2 * kEach));
  int cheap = 0, failed = 0;
  for (const auto& reply : replies.replies) {
    if (reply.ok) {
      ++cheap;
      EXPECT_EQ(std::get<OrderedJson>(reply.value), "cheap");
    } else {
      ++failed;
      EXPECT_EQ(std::get<OrderedJson>(reply.value), "no task");
    }
  }
  EXPECT_EQ(cheap, kEach);
  EXPECT_EQ(failed, kEach);
  EXPECT_EQ(running_command_count(), 0u);
}

TEST(AsyncCommands, ACommandKeepsItsAppUntilItHasAnswered) {
  testing::CapturedOutput out;
  auto app = testing::make_headless(AppBuilder{}, out);
  std::weak_ptr<headless::HeadlessApp> watched = app;
  // Its states go with it: this one says when.
  auto gone = std::make_shared<AppGone>();
  app->state().manage(std::make_shared<AppGone::Sentinel>(gone));
  auto held_lock = g_lock.try_lock();
  ASSERT_TRUE(held_lock);
  g_waiting.reset();

  Replies replies;
  spawn(*app, wait_on_lock, replies);
  spawn(*app, answer_at_once, replies);  // ends first; the app must outlive the waiting one
  ASSERT_TRUE(g_waiting.wait_for(1, 5s));
  ASSERT_TRUE(replies.wait_for_count(1, 5s));
  // The command that answered has ended too: only the waiting one can still hold the app.
  ASSERT_TRUE(wait_for_running_commands(1, 20s));
  ASSERT_EQ(running_command_count(), 1u);
  app.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_FALSE(gone->happened());

  held_lock.reset();
  ASSERT_TRUE(replies.wait_for_count(2, 5s));
  EXPECT_EQ(std::get<OrderedJson>(replies.replies[1].value), "lock");
  EXPECT_TRUE(gone->wait(5s));
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zorvi::platform
