/*
 * Runs the browser end of a sign-in round trip on a local TCP port, as coroutines inside the
 * waiting task. bind_auth_loopback opens the port, and await_loopback then races serve_loopback
 * against a cancel signal and a deadline. For each connection serve_loopback reads once under its
 * own shorter limit, passes the bytes to the handler, writes the reply and closes, until a reply
 * says done. Both races end at the first finisher, which cancels the other sides and waits for
 * them to stop, so references handed to the sides stay valid. Cancellation travels as a thrown
 * operation_aborted and ordinary failures as error strings.
 */
#include "accounts/loopback_listener.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <limits>

#include "base/co.h"

namespace zorvi::accounts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each step runs only while no error is set, so the message carries the first failure. Port 0 lets
// the system choose a free port, which is why the number is read back from the acceptor:
// `endpoint` itself still says 0. The socket is already listening on return, so a browser that
// connects before serve_loopback starts waits in the backlog.
std::expected<LoopbackListener, std::string> bind_auth_loopback(const asio::any_io_executor& executor) {
  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("Couldn't start local listener: " + error.message());
  tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected("Couldn't read local port: " + error.message());
  return LoopbackListener{std::move(acceptor), bound.port()};
}

// The largest count of whole seconds that fits 64-bit nanoseconds is 9,223,372,036. One more gives
// nanoseconds::max() instead of a wrapped, possibly negative duration. The check comes first, so
// the cast to a signed count cannot overflow.
std::chrono::nanoseconds whole_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

namespace {

using Buffer = std::array<char, kLoopbackReadBytes>;

// Carries an ordinary read error as a value, so read_request can tell end of stream from a
// failure. Only an aborted read leaves read_once as an exception.
struct ReadResult {
  std::size_t length = 0;
  boost::system::error_code error;
};

// A cancelled read is the wait's business, not a read error.
base::Awaitable<ReadResult> read_once(tcp::socket& socket, Buffer& buffer) {
  auto read = socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  auto [error, length] = co_await std::move(read);
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  co_return ReadResult{length, error};
}

// The request's bytes: empty when the peer closed or stayed silent past the limit.
base::Awaitable<std::expected<std::string, std::string>> read_request(tcp::socket& socket, base::Clock& clock,
                                                                      std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // Owned by this frame and lent to read_once. The group completes only after both sides have
  // ended, so the buffer outlives the read even when the timer wins.
  auto buffer = std::make_unique<Buffer>();
  // Built outside the co_await: GCC 12 destroys a lambda or aggregate argument made there twice.
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, read_once(socket, *buffer), asio::deferred),
                  asio::co_spawn(executor, base::sleep_for(limit, clock), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the side that finished first: 0 for the read, 1 for the timer. The
  // loser normally ends with an abort exception, so only the winner's exception is looked at.
  auto [order, read_error, read, timer_error] = co_await std::move(race);
  if (order[0] != 0) {
    if (timer_error) std::rethrow_exception(timer_error);
    co_return std::string();
  }
  if (read_error) std::rethrow_exception(read_error);
  // A peer that closes without sending is no failure: it becomes an empty request, as silence
  // does, and the handler still answers it. Other read errors end the whole wait.
  if (read.error == asio::error::eof) co_return std::string();
  if (read.error) co_return std::unexpected("Loopback read error: " + read.error.message());
  co_return std::string(buffer->data(), read.length);
}

// Ends the sending side before closing. Errors are dropped because the peer may already have gone.
void close_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

// `acceptor`, `handler` and `clock` are references and must outlive the awaitable; await_loopback
// keeps the first two in its own frame. Connections are handled strictly in turn, so a second
// browser connection waits until the first is answered or its read limit passes.
base::Awaitable<std::expected<void, std::string>> serve_loopback(tcp::acceptor& acceptor, LoopbackHandler& handler,
                                                                 base::Clock& clock,
                                                                 std::chrono::nanoseconds read_timeout) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket(executor);
    auto accept = acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    auto [accept_error] = co_await std::move(accept);
    // Thrown rather than returned, so a cancelled wait is not reported as an accept failure.
    if (accept_error == asio::error::operation_aborted) throw boost::system::system_error(accept_error);
    if (accept_error) co_return std::unexpected("Loopback accept error: " + accept_error.message());

    auto read = read_request(socket, clock, read_timeout);
    auto request = co_await std::move(read);
    if (!request) co_return std::unexpected(std::move(request.error()));

    // The reply stays in this frame until the write completes, because the write buffer only
    // points at its bytes.
    LoopbackReply reply = handler(*request);
    // The outcome does not depend on whether the browser got its answer.
    auto write = asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(write);
    close_connection(socket);
    if (reply.done) co_return std::expected<void, std::string>{};
  }
}

base::Awaitable<LoopbackWaitEnd> await_loopback(LoopbackListener listener, std::optional<LoopbackCancel> cancel,
                                                std::chrono::nanoseconds timeout, LoopbackHandler handler,
                                                base::Clock& clock, std::chrono::nanoseconds read_timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Without a signal the race still has three sides: a receiver whose sender lives as long as
  // this wait never completes.
  bool cancellable = cancel.has_value();
  // Declared at function level so that it lives through the race. Were it local to the block
  // below, the sender would be gone before the wait began.
  base::OneShotSender<std::monostate> never;
  if (!cancel) {
    auto pair = base::make_oneshot<std::monostate>();
    never = std::move(pair.first);
    cancel.emplace(std::move(pair.second));
  }
  auto race =
      asio::experimental::make_parallel_group(
          asio::co_spawn(executor, cancel->async_receive(), asio::deferred),
          asio::co_spawn(executor, serve_loopback(listener.acceptor, handler, clock, read_timeout), asio::deferred),
          asio::co_spawn(executor, base::sleep_for(timeout, clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The results follow the order in which the sides were listed: 0 is the cancel signal, 1 the
  // server, 2 the deadline.
  auto [order, cancel_error, received, serve_error, served, timer_error] = co_await std::move(race);
  (void)received;

  // The signal is looked at first, whichever side woke the wait.
  auto signalled = [&] {
    if (!cancellable) return false;
    auto taken = cancel->try_take();
    // Any state but Empty counts as cancelled, so a receiver that reports an error of another kind
    // ends the wait just as a delivered signal does.
    return taken.has_value() || taken.error() != base::RecvError::Empty;
  };
  LoopbackWaitEnd end;
  switch (order[0]) {
    case 0:
      if (cancel_error) std::rethrow_exception(cancel_error);
      end.kind = LoopbackWaitEnd::Kind::Cancelled;
      break;
    // A served reply with no signal pending leaves `end` at its default, Done. A pending signal
    // overrides both a finished reply and a serve error.
    case 1:
      if (serve_error) std::rethrow_exception(serve_error);
      if (signalled()) {
        end.kind = LoopbackWaitEnd::Kind::Cancelled;
      } else if (!served) {
        end.kind = LoopbackWaitEnd::Kind::Failed;
        end.error = std::move(served.error());
      }
      break;
    default:
      if (timer_error) std::rethrow_exception(timer_error);
      end.kind = signalled() ? LoopbackWaitEnd::Kind::Cancelled : LoopbackWaitEnd::Kind::TimedOut;
      break;
  }
  boost::system::error_code ignored;
  listener.acceptor.close(ignored);
  cancel.reset();
  co_return end;
}

}  // namespace zorvi::accounts
