#include "browser/bridge_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/async.h"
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
class BridgeLogPipes : public ::testing::Test {
 protected:
  BridgeLogPipes() {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    out_write = out[1];
    err_write = err[1];
    auto& io = base::Runtime::global().io_context();
    start_bridge_log_tasks(asio::posix::stream_descriptor(io, out[0]), asio::posix::stream_descriptor(io, err[0]),
                           [this](const std::string& line) {
                             std::lock_guard lock(mutex);
                             events.push_back(line);
                           });
  }
  ~BridgeLogPipes() override { close_all(); }

  void put(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }
  void close_all() {
    if (out_write >= 0) ::close(out_write);
    if (err_write >= 0) ::close(err_write);
    out_write = err_write = -1;
  }
  std::vector<std::string> wait_events(std::size_t count) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mutex);
        if (events.size() >= count) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(150ms);  // nothing more may follow
    std::lock_guard lock(mutex);
    return events;
  }

  int out_write = -1, err_write = -1;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(BridgeLogPipes, OneWriteOfThreeLinesGivesOneEvent) {
  put(out_write, "a\nb\nc\n");
  EXPECT_EQ(wait_events(1), (std::vector<std::string>{"c"}));
}

TEST_F(BridgeLogPipes, LinesFurtherApartThanTheSettleGiveAnEventEach) {
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    put(out_write, line);
    std::this_thread::sleep_for(120ms);
  }
  EXPECT_EQ(wait_events(3), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BridgeLogPipes, BothStreamsWithinTheSettleGiveTheLaterOnly) {
  put(out_write, "from out\n");
  put(err_write, "from err\n");
  // Which reader publishes last is the scheduler's choice; one event is sent either way.
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0] == "from err" || events[0] == "from out") << events[0];
}

TEST_F(BridgeLogPipes, TheLastLineOutlivesTheStreams) {
  put(out_write, "first\n");
  std::this_thread::sleep_for(120ms);
  put(err_write, "y\r");  // unfinished: sent as it stands once the stream ends
  close_all();
  EXPECT_EQ(wait_events(2), (std::vector<std::string>{"first", "y\r"}));
}

}  // namespace
}  // namespace zorvi::browser
