#pragma once
// The bridge child's output as a live status line: both streams cut into lines, only the latest
// complete line kept, and sent to every window at most once per change and settle delay.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/watch.h"
#include "platform/app.h"

namespace zorvi::browser {

inline constexpr std::size_t kBridgeReadSize = 4096;
inline constexpr std::size_t kBridgeLineCap = 16384;
inline constexpr std::string_view kBridgeLineTruncated = " \u2026 [bridge status line truncated]";
inline constexpr std::chrono::milliseconds kBridgeLogSettle{50};
inline constexpr std::string_view kBridgeLogEvent = "browser-bridge-log";

using BridgeLogValue = std::optional<std::string>;
// Both readers share one sender; the channel closes once both have ended.
using BridgeLogSender = std::shared_ptr<base::WatchSender<BridgeLogValue>>;
using BridgeLogReceiver = base::WatchReceiver<BridgeLogValue>;

// The state of one reader: the unfinished line (at most the cap), whether bytes of it were
// dropped, and the latest line finished since the last publication.
class BridgeLineBuffer {
 public:
  // Takes one read's bytes; gives the line to publish, if the read finished any.
  std::optional<std::string> feed(std::span<const char> bytes);
  // The end of the stream: an unfinished line counts as finished, its carriage return kept.
  std::optional<std::string> finish();

 private:
  void finish_line(bool strip_carriage_return);

  std::string pending_;
  bool truncated_ = false;
  std::optional<std::string> last_;
};

// Reads one of the child's streams until its end (or a read fails), publishing at most one line
// per read.
boost::asio::awaitable<void> read_bridge_stream(boost::asio::posix::stream_descriptor stream, BridgeLogSender sender);
inline boost::asio::awaitable<void> read_bridge_stdout(boost::asio::posix::stream_descriptor stream,
                                                       BridgeLogSender sender) {
  return read_bridge_stream(std::move(stream), std::move(sender));
}
inline boost::asio::awaitable<void> read_bridge_stderr(boost::asio::posix::stream_descriptor stream,
                                                       BridgeLogSender sender) {
  return read_bridge_stream(std::move(stream), std::move(sender));
}

using BridgeLineSink = std::function<void(const std::string& line)>;

// Waits for a new publication, lets it settle (by `clock`), sends the latest line; ends once the
// channel is closed and its last line went out.
boost::asio::awaitable<void> forward_bridge_log(BridgeLineSink sink, BridgeLogReceiver receiver,
                                                base::Clock& clock = base::SystemClock::instance());
// The same, sending "browser-bridge-log" to every window; failures to send are ignored.
boost::asio::awaitable<void> forward_bridge_log(platform::App& app, BridgeLogReceiver receiver);

// Starts the two readers and the forwarder as detached tasks for one child's streams.
void start_bridge_log_tasks(std::optional<boost::asio::posix::stream_descriptor> out,
                            std::optional<boost::asio::posix::stream_descriptor> err, BridgeLineSink sink);

}  // namespace zorvi::browser
