#include "browser/bridge_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/async.h"
#include "base/co.h"
#include "fake_tools.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kSuffix = " \xE2\x80\xA6 [bridge status line truncated]";

TEST(BridgeLineBuffer, OneLinePerReadAndTheLineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool end;
    std::vector<std::string> expected;
  } cases[] = {
      {"three lines in one read publish the last", {"a\nb\nc\n"}, false, {"c"}},
      {"three reads publish three", {"a\n", "b\n", "c\n"}, false, {"a", "b", "c"}},
      {"CR LF loses the CR", {"x\r\n"}, false, {"x"}},
      {"only the last CR goes", {"x\r\r\n"}, false, {"x\r"}},
      {"a final CR at the end stays", {"y\r"}, true, {"y\r"}},
      {"a line split over reads is joined", {"ab", "cd", "\n"}, false, {"abcd"}},
      {"output without LF is sent at the end", {"tail"}, true, {"tail"}},
      {"an empty line is the empty text", {"\n"}, false, {""}},
      {"nothing pending at the end sends nothing", {"a\n"}, true, {"a"}},
      {"invalid UTF-8 becomes U+FFFD", {"a\xFF" "b\n"}, false, {"a\xEF\xBF\xBD" "b"}},
      {"a read without a line end publishes nothing", {"abc"}, false, {}},
      {"exactly the cap is whole", {std::string(16384, 'x') + "\n"}, false, {std::string(16384, 'x')}},
      {"one past the cap is cut and marked", {std::string(16385, 'x') + "\n"}, false,
       {std::string(16384, 'x') + kSuffix}},
      {"a CR at the cap goes and no mark", {std::string(16383, 'x') + "\r\n"}, false, {std::string(16383, 'x')}},
      {"a cut line keeps its CR", {std::string(16384, 'x') + "\r\n"}, false, {std::string(16384, 'x') + kSuffix}},
      {"a cut line at the end", {std::string(16390, 'x')}, true, {std::string(16384, 'x') + kSuffix}},
      {"after a cut line the next is whole", {std::string(16390, 'x') + "\nok\n"}, false, {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeLineBuffer buffer;
    std::vector<std::string> out;
    for (const auto& r : c.reads)
      if (auto line = buffer.feed(std::span<const char>(r.data(), r.size()))) out.push_back(*line);
    if (c.end)
      if (auto line = buffer.finish()) out.push_back(*line);
    EXPECT_EQ(out, c.expected);
  }
  EXPECT_EQ(kBridgeLineTruncated.size(), 35u);
}

// The readers and the forwarder on real pipes, as a bridge child's streams.
// The two readers and the forwarder on real pipes, settling by a clock the test moves, so the
// test knows when each settle delay ends and when the forwarder has sent its last line.
class BridgeLogPipes : public ::testing::Test {
 protected:
  BridgeLogPipes() {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    out_write = out[1];
    err_write = err[1];
    auto& io = base::Runtime::global().io_context();
    auto [first, receiver] = base::make_watch<BridgeLogValue>(std::nullopt);
    readers_done.emplace(receiver);
    auto sender = std::make_shared<base::WatchSender<BridgeLogValue>>(std::move(first));
    base::spawn_detached(read_bridge_stdout(asio::posix::stream_descriptor(io, out[0]), sender));
    base::spawn_detached(read_bridge_stderr(asio::posix::stream_descriptor(io, err[0]), sender));
    sender.reset();
    BridgeLineSink sink = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      events.push_back(line);
      changed.notify_all();
    };
    forwarder = asio::co_spawn(io, forward_bridge_log(std::move(sink), std::move(receiver), clock), asio::use_future);
  }
  ~BridgeLogPipes() override {
    // A test that stopped early may leave the forwarder settling: end each delay until it is done.
    close_all();
    while (forwarder.wait_for(0s) != std::future_status::ready)
      if (clock.wait_for_waiters(1, 100ms)) clock.advance(kBridgeLogSettle);
  }

  void put(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }
  void close_all() {
    if (out_write >= 0) ::close(out_write);
    if (err_write >= 0) ::close(err_write);
    out_write = err_write = -1;
  }
  // Ends the settle delay the forwarder is in and waits until it has sent `count` lines in all.
  void settle(std::size_t count) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kBridgeLogSettle);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return events.size() >= count; }));
  }
  // Waits until both readers have reached the end of their streams.
  void wait_readers_done() {
    while (readers_done->wait_changed()) {
    }
  }
  // Every line sent, once the forwarder has ended: the streams are closed and nothing more can come.
  std::vector<std::string> all_events() {
    close_all();
    EXPECT_EQ(forwarder.wait_for(20s), std::future_status::ready);
    std::lock_guard lock(mutex);
    return events;
  }

  base::ManualClock clock{base::ManualClock::SleepMode::Block};
  int out_write = -1, err_write = -1;
  std::optional<BridgeLogReceiver> readers_done;
  std::future<void> forwarder;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

TEST_F(BridgeLogPipes, OneWriteOfThreeLinesGivesOneEvent) {
  put(out_write, "a\nb\nc\n");
  settle(1);
  EXPECT_EQ(all_events(), (std::vector<std::string>{"c"}));
}

TEST_F(BridgeLogPipes, LinesFurtherApartThanTheSettleGiveAnEventEach) {
  std::size_t sent = 0;
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    put(out_write, line);
    settle(++sent);
  }
  EXPECT_EQ(all_events(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BridgeLogPipes, BothStreamsWithinTheSettleGiveTheLaterOnly) {
  put(out_write, "from out\n");
  put(err_write, "from err\n");
  close_all();
  wait_readers_done();  // both lines are published, and the forwarder is settling since the first
  settle(1);
  // Which reader publishes last is the scheduler's choice; one event is sent either way.
  auto sent = all_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == "from err" || sent[0] == "from out") << sent[0];
}

TEST_F(BridgeLogPipes, TheLastLineOutlivesTheStreams) {
  put(out_write, "first\n");
  settle(1);
  put(err_write, "y\r");  // unfinished: sent as it stands once the stream ends
  close_all();
  settle(2);
  EXPECT_EQ(all_events(), (std::vector<std::string>{"first", "y\r"}));
}

}  // namespace
}  // namespace zorvi::browser
