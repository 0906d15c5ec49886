// Async commands as coroutines: many waiting at once hold no threads, a cheap command still
// answers meanwhile, and cancelling waiting commands answers them and releases what they queued for.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async_mutex.h"
#include "base/co.h"
#include "base/semaphore.h"
#include "headless_fixture.h"
#include "platform/dispatcher.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;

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

base::AsyncMutex g_lock;
base::AsyncSemaphore g_permits(1);
std::atomic<int> g_waiting{0};

boost::asio::awaitable<void> wait_on_timer(App&, CommandRequest& request) {
  ++g_waiting;
  co_await base::sleep_for(5s);
  request.reply.resolve("timer");
}

boost::asio::awaitable<void> wait_on_lock(App&, CommandRequest& request) {
  ++g_waiting;
  auto guard = co_await g_lock.async_lock();
  request.reply.resolve("lock");
}

boost::asio::awaitable<void> wait_on_permit(App&, CommandRequest& request) {
  ++g_waiting;
  auto permit = co_await g_permits.async_acquire();
  request.reply.resolve("permit");
}

boost::asio::awaitable<void> answer_at_once(App&, CommandRequest& request) {
  request.reply.resolve("cheap");
  co_return;
}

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
  std::this_thread::sleep_for(50ms);
  const std::size_t threads_before = thread_count();

  auto held_lock = g_lock.try_lock();
  auto held_permit = g_permits.try_acquire();
  ASSERT_TRUE(held_lock && held_permit);
  g_waiting = 0;

  Replies waiting;
  constexpr int kEach = 334;
  for (int i = 0; i < kEach; ++i) {
    spawn(*app, wait_on_timer, waiting);
    spawn(*app, wait_on_lock, waiting);
    spawn(*app, wait_on_permit, waiting);
  }
  // A command counts itself just before its wait, so the permit's queue is what shows that the
  // last of them waits.
  for (int i = 0; i < 500 && (g_waiting.load() < 3 * kEach || g_permits.waiting() < kEach); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_waiting.load(), 3 * kEach);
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
    EXPECT_EQ(std::get<Json>(reply.value), std::string(kCommandCancelled));
  }
  EXPECT_EQ(g_permits.waiting(), 0u);
  for (int i = 0; i < 200 && running_command_count() > 0; ++i) std::this_thread::sleep_for(10ms);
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
  std::this_thread::sleep_for(50ms);  // a second answer to any call would arrive meanwhile
  ASSERT_EQ(replies.count(), static_cast<std::size_t>(2 * kEach));
  int cheap = 0, failed = 0;
  for (const auto& reply : replies.replies) {
    if (reply.ok) {
      ++cheap;
      EXPECT_EQ(std::get<Json>(reply.value), "cheap");
    } else {
      ++failed;
      EXPECT_EQ(std::get<Json>(reply.value), "no task");
    }
  }
  EXPECT_EQ(cheap, kEach);
  EXPECT_EQ(failed, kEach);
  for (int i = 0; i < 200 && running_command_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running_command_count(), 0u);
}

TEST(AsyncCommands, ACommandKeepsItsAppUntilItHasAnswered) {
  testing::CapturedOutput out;
  auto app = testing::make_headless(AppBuilder{}, out);
  std::weak_ptr<headless::HeadlessApp> watched = app;
  auto held_lock = g_lock.try_lock();
  ASSERT_TRUE(held_lock);
  g_waiting = 0;

  Replies replies;
  spawn(*app, wait_on_lock, replies);
  spawn(*app, answer_at_once, replies);  // ends first; the app must outlive the waiting one
  for (int i = 0; i < 500 && g_waiting.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_waiting.load(), 1);
  ASSERT_TRUE(replies.wait_for_count(1, 5s));
  app.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watched.expired());

  held_lock.reset();
  ASSERT_TRUE(replies.wait_for_count(2, 5s));
  EXPECT_EQ(std::get<Json>(replies.replies[1].value), "lock");
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zorvi::platform
