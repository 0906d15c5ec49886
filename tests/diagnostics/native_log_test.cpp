/*
 * Checks the road of a log line from event to file: the subscriber filters and formats it,
 * enqueue_log_line puts it into a bounded queue, and a receiver takes it out. The tests drain the
 * queue themselves, except the last, which runs the real writer on a thread. A manual clock makes
 * the stamps predictable. The queue tests centre on loss: a full or closed queue raises a drop
 * count, and a later call announces that count in a notice ahead of its own line once there is
 * room.
 */
#include "diagnostics/native_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag_test_util.h"
#include "support/temp_dir.h"
#include "diagnostics/native_log_writer.h"
#include "scripted_log_files.h"

namespace zorvi::diag {
namespace {

using testsupport::TempDir;
using testing::ScriptedLogFiles;
namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so pass well-formed RFC 3339 text only.
base::SystemTime at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }

// Takes what is queued now and stops at the first empty result, without waiting for more.
std::vector<std::string> drain(LineReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto line = receiver.try_recv()) lines.push_back(*line);
  return lines;
}

TEST(NativeLogLine, FormatsUtcWithTruncatedMilliseconds) {
  struct Case {
    base::SystemTime time;
    std::string expected;
  };
  // Milliseconds are cut, not rounded: .042999 gives .042. Offsets are converted, so 10:05 at
  // +01:00 becomes 09:05, and one millisecond before the epoch is .999 of the previous second.
  const std::vector<Case> cases = {
      {at("2026-03-01T09:05:07.042999Z"), "2026-03-01T09:05:07.042Z WARN hello"},
      {at("2026-03-01T10:05:07.5+01:00"), "2026-03-01T09:05:07.500Z WARN hello"},
      {base::from_unix_millis(0), "1970-01-01T00:00:00.000Z WARN hello"},
      {base::from_unix_millis(-1), "1969-12-31T23:59:59.999Z WARN hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.time, "WARN", "hello"), c.expected);
}

// Subscriber and queue with a clock of our own.
struct LogUnderTest {
  base::ManualClock clock{base::ManualClock::SleepMode::Advance};
  std::pair<LineSender, LineReceiver> ends = make_line_queue(kLogQueueCapacity, clock);
  NativeLogSubscriber subscriber{ends.first};

  void event(log::Level level, std::string_view target, std::string_view message,
             std::vector<log::Field> fields = {}) {
    log::Metadata meta{level, target, __FILE__, __LINE__};
    // Calls log() directly, past max_level() and enabled(), which a test has to ask itself.
    subscriber.log(log::Record{meta, message, fields});
  }
  std::string stamp() const { return format_log_time(clock.now()); }
  std::vector<std::string> lines() { return drain(ends.second); }
};

TEST(NativeLogSubscriber, FiltersByLevelAndTarget) {
  struct Case {
    log::Level level;
    std::string_view target;
    bool wanted;
  };
  // Warnings and errors pass from any target, INFO only from targets that begin with
  // zorvi_desktop_app: the longer zorvi_desktop_app_lib::tray passes, the same text after my_ does
  // not.
  const std::vector<Case> cases = {
      {log::Level::Error, "hyper::client", true},
      {log::Level::Warn, "hyper::client", true},
      {log::Level::Info, "hyper::client", false},
      {log::Level::Info, "zorvi_desktop_app", true},
      {log::Level::Info, "zorvi_desktop_app_lib::tray", true},
      {log::Level::Info, "my_zorvi_desktop_app", false},
      {log::Level::Debug, "zorvi_desktop_app::tray", false},
      {log::Level::Trace, "zorvi_desktop_app::tray", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(log::level_name(c.level)) + " " + std::string(c.target));
    LogUnderTest t;
    log::Metadata meta{c.level, c.target, __FILE__, __LINE__};
    // The facade asks `enabled` only up to the most verbose level the receiver wants.
    bool asked = meta.level <= t.subscriber.max_level() && t.subscriber.enabled(meta);
    EXPECT_EQ(asked, c.wanted);
    // The event step itself still turns away what is more verbose than INFO.
    t.event(c.level, c.target, "text");
    // log() goes by the level alone, so the INFO from hyper::client that enabled() refuses still
    // gives one line here.
    EXPECT_EQ(t.lines().size(), c.level <= log::Level::Info ? 1u : 0u);
  }
}

TEST(NativeLogSubscriber, TakesTheMessageFieldOnly) {
  struct Case {
    std::string name;
    std::string_view message;
    std::vector<log::Field> fields;
    std::optional<std::string> written;
  };
  // nullopt means that no line is queued at all. A message field replaces the record's own text,
  // even with an empty value. Debug rendering wraps text in quotes and one outer pair is taken off
  // again; a single quote character is not a pair and stays.
  const std::vector<Case> cases = {
      {"plain message", "saved 3 files", {}, "saved 3 files"},
      {"other fields ignored", "saved", {log::field("count", 3), log::field("path", "/x")}, "saved"},
      {"only a non-message field", "", {log::field("count", 3)}, std::nullopt},
      {"empty message", "", {}, std::nullopt},
      {"debug rendering loses its outer quotes", "", {log::debug_field("message", "quoted")}, "quoted"},
      {"inner escapes stay", "", {log::debug_field("message", "say \"hi\"")}, "say \\\"hi\\\""},
      {"a lone quote stays", "", {log::Field{"message", "\"", true}}, "\""},
      {"text value keeps its quotes", "", {log::field("message", "\"as is\"")}, "\"as is\""},
      {"number rendered", "", {log::field("message", 42)}, "42"},
      {"later message wins", "first", {log::field("message", "second")}, "second"},
      {"empty later message writes nothing", "first", {log::field("message", "")}, std::nullopt},
      {"redacted", "token Bearer abc.def for a@b.co", {}, "token [redacted] for [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogUnderTest t;
    t.event(log::Level::Warn, "any", c.message, c.fields);
    auto lines = t.lines();
    if (!c.written) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], t.stamp() + " WARN " + *c.written);
  }
}

TEST(NativeLogQueue, DropsTheLineAfter1024AndAnnouncesTheLossFirst) {
  LogUnderTest t;
  for (int i = 0; i < 1024; ++i) enqueue_log_line(t.ends.first, "line " + std::to_string(i));
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 0u);
  enqueue_log_line(t.ends.first, "line 1024");
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 1u);

  // One free slot: the notice takes it and the new line is lost as well, so the count carries on.
  ASSERT_TRUE(t.ends.second.try_recv());
  enqueue_log_line(t.ends.first, "line 1025");
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 1u);
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(lines.back(), t.stamp() + " WARN native log dropped 1 lines");

  // Moving the clock shows that the notice is stamped when it is queued, not when the loss
  // happened.
  t.clock.advance(std::chrono::milliseconds(5));
  enqueue_log_line(t.ends.first, format_log_line(t.clock.now(), "INFO", "back"));
  lines = t.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], t.stamp() + " WARN native log dropped 1 lines");
  EXPECT_EQ(lines[1], t.stamp() + " INFO back");
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 0u);
}

TEST(NativeLogQueue, NoticeThatCannotBeQueuedKeepsTheCount) {
  LogUnderTest t;
  for (int i = 0; i < 1024 + 3; ++i) enqueue_log_line(t.ends.first, "x");
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 3u);
  enqueue_log_line(t.ends.first, "y");  // still full: neither notice nor line fit
  EXPECT_EQ(t.ends.first.queue().dropped().load(), 4u);
}

TEST(NativeLogQueue, ClosedQueueCountsEveryLine) {
  base::ManualClock clock;
  auto [sender, receiver] = make_line_queue(8, clock);
  { LineReceiver gone = std::move(receiver); }
  // The receiver is destroyed by now, which closed the queue. Three lines are fewer than its 8
  // places, so the losses do not come from lack of room.
  for (int i = 0; i < 3; ++i) enqueue_log_line(sender, "x");
  EXPECT_EQ(sender.queue().dropped().load(), 3u);
}

TEST(NativeLogQueue, CallersNeverWaitForAStalledWriter) {
  TempDir dir;
  ScriptedLogFiles files;
  files.stall = true;
  base::ManualClock clock;
  // The optionals let the test end the sender's life by hand. The pair below goes out of scope at
  // once, so no second sender keeps the writer running after sender.reset(), and join can return.
  std::optional<LineSender> sender;
  std::optional<LineReceiver> receiver;
  {
    auto ends = make_line_queue(kLogQueueCapacity, clock);
    sender.emplace(ends.first);
    receiver.emplace(std::move(ends.second));
  }
  std::thread writer([&, rx = std::move(*receiver)]() mutable { run_native_log_writer(dir.path(), std::move(rx), files); });

  enqueue_log_line(*sender, "stuck");
  files.wait_until_in_write();  // the writer holds that line and waits on the "disk"

  constexpr int kThreads = 4;
  constexpr int kLinesEach = 1000;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&sender, t] {
      for (int i = 0; i < kLinesEach; ++i) enqueue_log_line(*sender, "caller " + std::to_string(t));
    });
  }
  for (auto& c : callers) c.join();  // they return although nothing reached the file
  // The writer has already taken "stuck" out, so the queue holds 1024 of the 4000 lines and 2976
  // are lost, however the threads interleave.
  const std::uint64_t lost = kThreads * kLinesEach - kLogQueueCapacity;
  EXPECT_EQ(sender->queue().dropped().load(), lost);

  // Let the writer catch up before the next line, so that its notice finds room.
  files.release();
  const fs::path log = dir.path() / "zorvi.log";
  // With line feeds, "stuck" is 6 bytes and "caller N" 9, so the backlog is written at 6 + 1024 *
  // 9 = 9222 bytes. The wait gives up after about 10 s.
  for (int i = 0; i < 1000 && testing::read_file(log).size() < 6 + kLogQueueCapacity * 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  enqueue_log_line(*sender, "after");
  sender.reset();
  writer.join();

  std::string content = testing::read_file(log);
  EXPECT_TRUE(content.starts_with("stuck\n"));
  EXPECT_TRUE(content.ends_with(format_log_time(clock.now()) + " WARN native log dropped " + std::to_string(lost) +
                                " lines\nafter\n"));
}

}  // namespace
}  // namespace zorvi::diag
