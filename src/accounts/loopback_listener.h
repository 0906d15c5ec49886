#pragma once
// A short-lived HTTP listener on 127.0.0.1 for the end of a browser round trip. It serves one
// connection at a time with a single read each, inside the waiting task (no thread, no task per
// connection); what a request means and how it is answered is the caller's handler.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "accounts/loopback_redirect.h"
#include "base/awaitable.h"
#include "base/oneshot.h"
#include "base/time.h"

namespace zorvi::accounts {

// A connection that has sent nothing by then is answered as an empty request, so a browser's
// idle pre-opened connection delays the real redirect by this much at most.
inline constexpr std::chrono::seconds kLoopbackReadTimeout{2};

struct LoopbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// "127.0.0.1:0": "Couldn't start local listener: {}" or "Couldn't read local port: {}".
std::expected<LoopbackListener, std::string> bind_auth_loopback(const boost::asio::any_io_executor& executor);

// The answer to one request: its bytes (written whole; a failed write is ignored) and whether
// the wait ends with it. The connection is closed after the write either way.
struct LoopbackReply {
  std::string bytes;
  bool done = false;
};
// Gets the bytes of one read of at most kLoopbackReadBytes (empty for a connection closed or silent
// before sending anything).
using LoopbackHandler = std::function<LoopbackReply(std::string_view request)>;

// Accepts and answers connections until a reply says done. Fails with "Loopback accept error: {}"
// or "Loopback read error: {}". `clock` times each connection's read.
base::Awaitable<std::expected<void, std::string>> serve_loopback(boost::asio::ip::tcp::acceptor& acceptor,
                                                                 LoopbackHandler& handler, base::Clock& clock,
                                                                 std::chrono::nanoseconds read_timeout);

using LoopbackCancel = base::OneShotReceiver<std::monostate>;

struct LoopbackWaitEnd {
  enum class Kind { Done, Failed, Cancelled, TimedOut };
  Kind kind = Kind::Done;
  std::string error;  // Failed: the accept or read error
};

// serve_loopback against a deadline fixed now (a timeout beyond the clock's range never ends the
// wait) and, when given, the cancel signal, which wins when it is ready together with a reply.
// The listener, any open connection and the signal's receiver are gone when this returns.
base::Awaitable<LoopbackWaitEnd> await_loopback(LoopbackListener listener, std::optional<LoopbackCancel> cancel,
                                                std::chrono::nanoseconds timeout, LoopbackHandler handler,
                                                base::Clock& clock,
                                                std::chrono::nanoseconds read_timeout = kLoopbackReadTimeout);

// Whole seconds as a duration, saturating instead of overflowing.
std::chrono::nanoseconds whole_seconds(std::uint64_t seconds);

}  // namespace zorvi::accounts
