// The sign-in loopback listener over real sockets: the exact bytes it answers, which requests end
// the wait, connections that send nothing, the deadline on a manual clock, and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/browser_sign_in.h"
#include "accounts/loopback_redirect.h"
#include "accounts/result_pages.h"
#include "base/async.h"
#include "support/raw_http.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using testsupport::raw_http_exchange;
using CodeResult = std::expected<std::string, std::string>;

// Written out here instead of using the constant from the client's header, so a change to the
// bytes on that side makes these tests fail.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A connected socket that the test holds open without sending.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor can't use the ASSERT macros, so the outcome is kept and the test checks
    // connected() itself.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Everything until the peer closes, or what came within `timeout`.
  std::string read_all(std::chrono::milliseconds timeout = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out anew in each round. The timeout therefore limits the whole
      // read, and data arriving in small pieces doesn't extend it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd pfd{fd_, POLLIN, 0};
      // A timeout and a failed poll both end the read with what has come so far, so a caller sees
      // a short answer and no separate error.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means that the peer closed the connection, which is the normal end here, since the
      // answers are sent with "Connection: close".
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request_for(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Each test starts a wait on the shared runtime's threads and plays the browser from its own
// thread. start() may be called again once a wait is over; it replaces both the port and the
// future.
class LoopbackWaitTest : public ::testing::Test {
 protected:
  void start(std::optional<std::string> state = std::nullopt, std::optional<CancelReceiver> cancel = std::nullopt,
             std::uint64_t seconds = kSignInWaitSeconds) {
    auto strand = boost::asio::make_strand(base::Runtime::global().io_context());
    auto listener = bind_auth_loopback(strand);
    // A failed ASSERT leaves only start(), not the test that called it.
    ASSERT_TRUE(listener) << listener.error();
    // The port is copied out first, because the listener is moved into the wait on the next line.
    port = listener->port;
    auto wait = await_loopback_code(std::move(*listener), std::move(cancel), seconds, std::move(state), clock);
    // The coroutine begins to run here. The socket was bound before that, so a test can connect as
    // soon as start() returns.
    result = boost::asio::co_spawn(strand, std::move(wait), boost::asio::use_future);
  }
  // Used in two ways: with the long default to wait for the end, and with 50ms to show that the
  // wait is still going on.
  bool finished(std::chrono::milliseconds within = 10s) {
    return result.wait_for(within) == std::future_status::ready;
  }
  CodeResult outcome() {
    EXPECT_TRUE(finished());
    // get() empties the future, so outcome() can be called once for each start().
    return result.get();
  }
  std::string exchange(std::string_view target) {
    auto answer = raw_http_exchange(port, request_for(target));
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("");
  }

  // Time in the wait moves only when a test advances this clock, so a limit of minutes takes no
  // real time.
  base::ManualClock clock{base::ManualClock::SleepMode::Block};
  std::uint16_t port = 0;
  std::future<CodeResult> result;
};

TEST_F(LoopbackWaitTest, AnswersWithExactBytesAndEndsOnTheCode) {
  start();
  EXPECT_EQ(exchange("/favicon.ico"), kNotFound);
  EXPECT_EQ(kNotFound.size(), 64u);
  // A not-found answer must leave the wait open, or a browser's icon request would end the
  // sign-in.
  EXPECT_FALSE(finished(50ms));

  std::string page = render_auth_result_page(true, "");
  // The path "/callback" and the additional "scope" don't matter. The length is the page's size in
  // bytes, not characters, which differ because the title contains a dash outside ASCII.
  EXPECT_EQ(exchange("/callback?code=abc&scope=email"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(outcome(), CodeResult("abc"));
  // The listener is gone with the wait.
  EXPECT_FALSE(raw_http_exchange(port, request_for("/?code=late"), 2s));
}

TEST_F(LoopbackWaitTest, WhatEachRedirectYields) {
  struct Case {
    std::string target;
    CodeResult result;
    bool failure_page;
  };
  // Percent codes are decoded, but '+' stays a plus. "%FF" isn't valid UTF-8 once decoded, so it
  // is kept as written. Of two codes the last one wins, and an empty code still ends the wait as a
  // success. An error beats a code in the same request.
  const std::vector<Case> cases = {
      {"/?code=a%2Fb", "a/b", false},
      {"/?code=a+b", "a+b", false},
      {"/?code=%FF", "%FF", false},
      {"/?code=1&code=2", "2", false},
      {"/?code=", "", false},
      {"/?error=access_denied&code=x", std::unexpected("Sign-in was cancelled or failed: access_denied"), true},
      {"/?error=%3Cb%3E%20%26", std::unexpected("Sign-in was cancelled or failed: <b> &"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each redirect ends its wait and closes the listener, so every case needs a new one.
    start();
    std::string answer = exchange(c.target);
    EXPECT_EQ(outcome(), c.result);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    // Both titles are looked for, so a page that carried the wrong one, both or neither would
    // fail.
    EXPECT_EQ(answer.find("<title>Sign-in failed \u2014 Zorvi</title>") != std::string::npos, c.failure_page);
    EXPECT_EQ(answer.find("<title>Signed in \u2014 Zorvi</title>") != std::string::npos, !c.failure_page);
  }
  // The provider's error text reaches the page escaped.
  start();
  EXPECT_NE(exchange("/?error=%3Cb%3E").find("&lt;b&gt;"), std::string::npos);
  (void)outcome();
}

// Once a state is expected, a redirect counts only if it has both that state and a code.
TEST_F(LoopbackWaitTest, RequestsThatAreNotARedirectKeepItWaiting) {
  const std::string state = random_url_token().value();
  start(state);
  std::string other = state;
  // Changes one character and keeps the length: 'A' becomes 'B' and anything else becomes 'A', so
  // the result is sure to differ.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // In turn: no state, a wrong state of the right length, a state one character short, and the
  // right state without a code. In the fifth the second '?' doesn't start a new query, so
  // "?code=x" belongs to the state's value. The last has no query at all.
  for (const std::string& target : {std::string("/?code=x"), "/?code=x&state=" + other,
                                   "/?code=x&state=" + state.substr(1), "/?state=" + state,
                                   "/?state=" + state + "?code=x", std::string("/")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(exchange(target), kNotFound);
  }
  // Neither method nor path is looked at.
  auto posted = raw_http_exchange(port, "POST /any/path?state=" + state + "&code=right HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->starts_with("HTTP/1.1 200 OK\r\n"));
  // This is the same wait that gave all the not-found answers above, so none of them used it up.
  EXPECT_EQ(outcome(), CodeResult("right"));
}

TEST_F(LoopbackWaitTest, ConnectionClosedWithoutDataGetsTheNotFoundAnswer) {
  start();
  // Only the sending side is closed. The listener reads the end of the data at once, and the test
  // can still receive the answer.
  auto answer = raw_http_exchange(port, "", 10s, /*close_write=*/true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kNotFound);
  EXPECT_FALSE(finished(50ms));
  EXPECT_TRUE(exchange("/?code=ok").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(outcome(), CodeResult("ok"));
}

TEST_F(LoopbackWaitTest, SilentConnectionIsAnsweredAfterTheReadLimitAndTheWaitGoesOn) {
  start();
  RawConnection idle(port);
  ASSERT_TRUE(idle.connected());
  // The wait's deadline and the idle connection's read limit.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  // Both sleepers must be registered before this. If the clock moved before the connection was
  // accepted, its read limit would be counted from the later time and would not run out.
  clock.advance(kLoopbackReadTimeout);
  EXPECT_EQ(idle.read_all(), kNotFound);
  EXPECT_FALSE(finished(50ms));
  EXPECT_TRUE(exchange("/?code=after-idle").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(outcome(), CodeResult("after-idle"));
}

// The limit counts from the start of the wait: 299 seconds pass, a request is answered, and one
// more second ends it at 300. A deadline renewed by each request would still have 299 seconds to
// go.
TEST_F(LoopbackWaitTest, DeadlineIsFixedWhenTheWaitStarts) {
  start();
  // Makes sure the deadline was set at the clock's starting time, before any of the 299 seconds
  // pass.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_EQ(exchange("/favicon.ico"), kNotFound);  // answering does not move the deadline
  EXPECT_FALSE(finished(50ms));
  clock.advance(1s);
  EXPECT_EQ(outcome(), CodeResult(std::unexpected("Timed out waiting for sign-in.")));
  EXPECT_FALSE(raw_http_exchange(port, request_for("/?code=late"), 2s));
}

// The largest 64-bit count of seconds must act as no deadline at all. If it overflowed into a time
// already past, the wait would end at once.
TEST_F(LoopbackWaitTest, DeadlineBeyondTheClockNeverFires) {
  start(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(finished(50ms));
  EXPECT_TRUE(exchange("/?code=late").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(outcome(), CodeResult("late"));
}

TEST_F(LoopbackWaitTest, CancelEndsTheWaitOnlyWhileItWaits) {
  PendingSignIns& registry = PendingSignIns::global();
  auto registered = registry.register_attempt(std::string("wait-1"));
  ASSERT_TRUE(registered);
  // The wait takes the receiving end, while the registry keeps the means to signal it under the id
  // "wait-1".
  start(std::nullopt, std::move(registered->cancel));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_TRUE(registry.cancel("wait-1"));
  EXPECT_EQ(outcome(), CodeResult(std::unexpected("Sign-in cancelled.")));
  // The first cancel used up the signal, so a second one finds nothing to end and says so.
  EXPECT_FALSE(registry.cancel("wait-1"));
  EXPECT_FALSE(raw_http_exchange(port, request_for("/?code=late"), 2s));
}

TEST_F(LoopbackWaitTest, NewAttemptUnderTheSameIdEndsTheEarlierOne) {
  PendingSignIns& registry = PendingSignIns::global();
  auto first = registry.register_attempt(std::string("wait-2"));
  ASSERT_TRUE(first);
  start(std::nullopt, std::move(first->cancel));
  // Registering an id again cancels whoever holds it, so a retry in the front end doesn't leave
  // two waits behind.
  auto second = registry.register_attempt(std::string("wait-2"));
  EXPECT_EQ(outcome(), CodeResult(std::unexpected("Sign-in cancelled.")));
  // The earlier attempt's release leaves the newer registration in place.
  first->guard.release();
  // True shows that the second registration is still there. A release that went by the id alone
  // would have removed it.
  EXPECT_TRUE(registry.cancel("wait-2"));
}

TEST_F(LoopbackWaitTest, WithoutACancelSignalOnlyRedirectOrDeadlineEndIt) {
  start();
  // A wait started without a receiver is not in the registry at all, not even under the empty id,
  // so there is nothing to cancel.
  EXPECT_FALSE(PendingSignIns::global().cancel(""));
  EXPECT_FALSE(finished(50ms));
  EXPECT_TRUE(exchange("/?code=c").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(outcome(), CodeResult("c"));
}

// The context is never run, so binding has to finish within the call itself.
TEST(LoopbackListener, BindsTheLoopbackInterfaceAtASystemChosenPort) {
  boost::asio::io_context io;
  auto first = bind_auth_loopback(io.get_executor());
  // Both listeners are open at the same time, so the system can't give out the same port twice.
  auto second = bind_auth_loopback(io.get_executor());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port, 0);
  EXPECT_NE(first->port, second->port);
  EXPECT_EQ(first->acceptor.local_endpoint().address().to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace zorvi::accounts
