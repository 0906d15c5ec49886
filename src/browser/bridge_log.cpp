/*
 * Reduces a child's two output streams to one latest line and hands it to a sink. Each reader task
 * cuts lines in its own buffer and publishes to a shared watch channel, where a newer line
 * replaces an unread one. The forwarder task waits on that channel, so lines may be skipped, and
 * it ends when the channel closes.
 */
#include "browser/bridge_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>

#include "base/co.h"
#include "base/utf8.h"
#include "platform/events.h"

namespace zorvi::browser {

namespace asio = boost::asio;

void BridgeLineBuffer::finish_line(bool strip_carriage_return) {
  // In a truncated line the last kept byte is not the one before the newline, so a carriage return
  // there is content. Otherwise "ok\r\n" gives "ok".
  if (strip_carriage_return && !truncated_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  std::string line = base::utf8_lossy(pending_);
  if (truncated_) line += kBridgeLineTruncated;
  last_ = std::move(line);
  pending_.clear();
  truncated_ = false;
}

// Feeding "a\nb\nc" returns "b": it overwrites "a", and "c" stays pending for the next read.
std::optional<std::string> BridgeLineBuffer::feed(std::span<const char> bytes) {
  for (char byte : bytes) {
    if (byte == '\n') {
      finish_line(true);
    } else if (pending_.size() < kBridgeLineCap) {
      pending_.push_back(byte);
    } else {
      // Further bytes are dropped up to the newline, which bounds memory; 16384 bytes fit
      // unmarked, one more sets the mark.
      truncated_ = true;
    }
  }
  return std::exchange(last_, std::nullopt);
}

std::optional<std::string> BridgeLineBuffer::finish() {
  // A stream that ended right after a newline has nothing pending, so no empty line is published.
  if (!pending_.empty() || truncated_) finish_line(false);
  return std::exchange(last_, std::nullopt);
}

asio::awaitable<void> read_bridge_stream(asio::posix::stream_descriptor stream, BridgeLogSender sender) {
  BridgeLineBuffer buffer;
  std::array<char, kBridgeReadSize> bytes{};
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    // Cancellation leaves as an exception, without publishing the unfinished line as the end of
    // the stream does.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) {
      if (auto line = buffer.finish()) sender->send(std::move(line));
      co_return;
    }
    // A failed read ends the reader; its unfinished line is lost.
    if (ec) co_return;
    if (auto line = buffer.feed(std::span<const char>(bytes.data(), n))) sender->send(std::move(line));
  }
}

asio::awaitable<void> forward_bridge_log(BridgeLineSink sink, BridgeLogReceiver receiver, base::Clock& clock) {
  while (true) {
    auto changed = co_await receiver.async_changed();
    if (!changed) co_return;
    co_await base::sleep_for(kBridgeLogSettle, clock);
    // Whatever was published during the settle delay is covered by the latest value alone.
    auto value = receiver.borrow_and_update();
    if (value) sink(*value);
  }
}

// The sink keeps a reference to app, which must outlive this coroutine.
asio::awaitable<void> forward_bridge_log(platform::App& app, BridgeLogReceiver receiver) {
  BridgeLineSink sink = [&app](const std::string& line) {
    (void)platform::emit_event(app, kBridgeLogEvent, platform::OrderedJson(line));
  };
  co_await forward_bridge_log(std::move(sink), std::move(receiver));
}

void start_bridge_log_tasks(std::optional<asio::posix::stream_descriptor> out,
                            std::optional<asio::posix::stream_descriptor> err, BridgeLineSink sink) {
  auto [first, receiver] = base::make_watch<BridgeLogValue>(std::nullopt);
  auto sender = std::make_shared<base::WatchSender<BridgeLogValue>>(std::move(first));
  if (out) base::spawn_detached(read_bridge_stdout(std::move(*out), sender));
  if (err) base::spawn_detached(read_bridge_stderr(std::move(*err), sender));
  sender.reset();  // the channel closes when both readers have ended
  // With neither stream given, the channel is already closed here and the forwarder ends at its
  // first wait.
  base::spawn_detached(forward_bridge_log(std::move(sink), std::move(receiver)));
}

}  // namespace zorvi::browser
