// The connection listener over real sockets: its exact answers, how a redirect's query is read
// and decoded, the deadline on a manual clock, and cancellation through the registry.
#include "accounts/connection_listener.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/loopback_redirect.h"
#include "accounts/pending_connections.h"
#include "accounts/result_pages.h"
#include "base/async.h"
#include "support/raw_http.h"

namespace zorvi::accounts {
namespace {

using namespace std::chrono_literals;
using testsupport::raw_http_exchange;

// Written out byte for byte, so a changed header or header order fails the comparison. The length
// 19 is that of "Invalid OAuth state".
constexpr std::string_view kInvalidState =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\nInvalid OAuth state";
constexpr std::string_view kNothingToDo = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Decoding matters for the state too: "%20" is a space, "+" is not.
constexpr std::string_view kState = "st ate/1";
// The encoded form of kState. The wait is given the decoded form, so a redirect is accepted only
// if "%20" and "%2F" are decoded before the comparison.
constexpr std::string_view kStateInQuery = "st%20ate%2F1";

std::string request_for(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The rest is appended unencoded and brings its own separator, which lets a case put "?" where "&"
// is expected.
std::string with_state(std::string_view rest) { return "/?state=" + std::string(kStateInQuery) + std::string(rest); }

// Builds the expected page with the same rendering functions the listener's pages come from, so
// comparing with it checks which page, texts and error were chosen. The wording itself is checked
// by the test of the page sets.
std::string page_answer(ResultPageSet pages, bool success, std::string_view error) {
  ResultPageText text = result_page_text(pages, success);
  return result_page_response(render_integration_result_page(success, text.title, text.subtitle, error));
}

// Each start() binds a new listener and replaces port and result, so one test can run several
// waits in turn. The clock is manual: no time limit runs out until the test advances it, however
// slow the machine is.
class ConnectionWaitTest : public ::testing::Test {
 protected:
  void start(std::optional<CancelReceiver> cancel = std::nullopt, ResultPageSet pages = ResultPageSet::ToolConnection) {
    auto strand = boost::asio::make_strand(base::Runtime::global().io_context());
    auto listener = bind_auth_loopback(strand);
    ASSERT_TRUE(listener) << listener.error();
    // Read now, because the listener is moved into the wait just below.
    port = listener->port;
    auto wait = await_connection_callback(std::move(*listener), std::move(cancel), std::string(kState),
                                          kConnectionWaitLimit, pages, clock);
    result = boost::asio::co_spawn(strand, std::move(wait), boost::asio::use_future);
  }
  // Measured in real time, not on the manual clock. A short limit such as 50ms is used to see that
  // the wait is still going on.
  bool finished(std::chrono::milliseconds within = 10s) { return result.wait_for(within) == std::future_status::ready; }
  // Takes the value out of the future, so it can be called once for each start().
  CallbackResult outcome() {
    EXPECT_TRUE(finished());
    return result.get();
  }
  std::string exchange(std::string_view request) {
    auto answer = raw_http_exchange(port, request);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("");
  }
  // Sends a redirect that a live wait would answer, so getting no answer within two seconds counts
  // as closed.
  bool port_closed() { return !raw_http_exchange(port, request_for(with_state("&id=late")), 2s); }

  base::ManualClock clock{base::ManualClock::SleepMode::Block};
  std::uint16_t port = 0;
  std::future<CallbackResult> result;
};

// All these requests go to one and the same wait. The state is judged first: a wrong or missing
// one gets the 400, while a right one with neither an id nor an error gets the 404. Neither answer
// may end the wait.
TEST_F(ConnectionWaitTest, RequestsThatDoNotEndTheWaitGetTheirExactAnswers) {
  start();
  struct Case {
    std::string request;
    std::string_view answer;
  };
  // In the row that joins two states, substr(2) drops the "/?" of "/?state=st%20ate%2F1", giving
  // "/?state=other&state=st%20ate%2F1". The last state is the right one, so the request passes the
  // state check and gets the 404.
  const std::vector<Case> cases = {
      {request_for("/favicon.ico"), kInvalidState},
      {request_for("/?id=c1"), kInvalidState},
      {request_for("/?state=ST%20ATE%2F1&id=c1"), kInvalidState},  // letter case counts
      {request_for("/?state=st+ate%2F1&id=c1"), kInvalidState},    // "+" is not a space
      {request_for("/?state=" + std::string(kStateInQuery) + "x&id=c1"), kInvalidState},
      {request_for(with_state("&state=other&id=c1")), kInvalidState},  // the last "state" counts
      {request_for("/?state=other&" + with_state("").substr(2)), kNothingToDo},
      {request_for(with_state("")), kNothingToDo},
      {request_for(with_state("&id=&error=")), kNothingToDo},
      {request_for(with_state("?id=c1")), kNothingToDo},  // a second "?" ends the query
      {request_for(with_state("&ID=c1")), kNothingToDo},  // keys are matched as received
      {"garbage", kInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(c.request), c.answer);
  }
  // A connection closed before it sent anything is an empty request.
  auto empty = raw_http_exchange(port, "", 10s, /*close_write=*/true);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, kInvalidState);
  // 133 bytes of status line and headers, with the blank line, plus 19 of body.
  EXPECT_EQ(kInvalidState.size(), 152u);
  EXPECT_EQ(kNothingToDo.size(), 64u);
  EXPECT_FALSE(finished(50ms));

  // Still waiting: a later redirect on a new connection completes the attempt, whatever method.
  EXPECT_EQ(exchange(request_for(with_state("&id=c1"), "POST")), page_answer(ResultPageSet::ToolConnection, true, ""));
  EXPECT_EQ(outcome(), CallbackResult(ConnectionSucceeded{"c1", std::nullopt, std::nullopt}));
  EXPECT_TRUE(port_closed());
}

// A redirect that carries a result ends its wait, so each row starts a new one.
TEST_F(ConnectionWaitTest, WhatEachRedirectCarries) {
  struct Case {
    std::string query;
    ConnectionCallback callback;
  };
  // A filled error wins over an id, and an empty error counts as absent. Empty values differ by
  // key: an empty type stays an empty string, while an empty nonce or ref becomes nothing. A value
  // whose decoding fails is kept as received, as "%zz" shows.
  const std::vector<Case> cases = {
      {"&error=access%5Fdenied&id=c1", ConnectionFailed{"access_denied", std::nullopt}},
      {"&error=bad&ref=", ConnectionFailed{"bad", std::nullopt}},
      {"&error=bad&ref=mcpx%5F0123456789ab", ConnectionFailed{"bad", "mcpx_0123456789ab"}},
      {"&error=%3Cb%3E+%26", ConnectionFailed{"<b>+&", std::nullopt}},
      {"&error=&id=c1", ConnectionSucceeded{"c1", std::nullopt, std::nullopt}},
      {"&id=c%2F1&type=&nonce=", ConnectionSucceeded{"c/1", "", std::nullopt}},
      {"&id=c1&type=hub%20spot&nonce=n%2B1", ConnectionSucceeded{"c1", "hub spot", "n+1"}},
      {"&id=a+b&nonce=%FF", ConnectionSucceeded{"a+b", std::nullopt, "%FF"}},  // not UTF-8: kept raw
      {"&id=1&id=2&nonce=%zz", ConnectionSucceeded{"2", std::nullopt, "%zz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    start();
    std::string answer = exchange(request_for(with_state(c.query)));
    EXPECT_EQ(outcome(), CallbackResult(c.callback));
    // A null pointer means the row expects success, which selects the success page with no error
    // text. Otherwise the page must show the decoded error.
    const auto* failed = std::get_if<ConnectionFailed>(&c.callback);
    EXPECT_EQ(answer, page_answer(ResultPageSet::ToolConnection, !failed, failed ? failed->error : ""));
  }
}

TEST_F(ConnectionWaitTest, EachPageSetShowsItsOwnTexts) {
  struct Case {
    ResultPageSet pages;
    std::string query;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {ResultPageSet::ToolConnection, "&id=c1", {"<title>Connected \u2014 Zorvi</title>", "The tool is ready to use in Zorvi."}},
      {ResultPageSet::ToolConnection,
       "&error=%3Cx%3E",
       {"<title>Couldn't connect \u2014 Zorvi</title>", "Something went wrong while connecting the tool.", "&lt;x&gt;"}},
      {ResultPageSet::CustomToolServer,
       "&id=p1",
       {"<title>Finishing setup in Zorvi\u2026 \u2014 Zorvi</title>", "You can close this tab and return to Zorvi."}},
      {ResultPageSet::CustomToolServer,
       "&error=denied",
       {"<title>Couldn't sign in \u2014 Zorvi</title>", "Return to Zorvi to try again.", "denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    start(std::nullopt, c.pages);
    std::string answer = exchange(request_for(with_state(c.query)));
    for (const auto& text : c.shown) EXPECT_NE(answer.find(text), std::string::npos) << text;
    // The error text comes from the address, so it must reach the page escaped; the decoded "<x>"
    // would otherwise be read as markup.
    EXPECT_EQ(answer.find("<x>"), std::string::npos);
    (void)outcome();
  }
}

TEST_F(ConnectionWaitTest, SilentConnectionIsDroppedAfterAShortReadLimit) {
  start();
  // The exchange blocks until the listener answers, so it runs on its own thread while this one
  // moves the clock.
  auto silent = std::async(std::launch::async, [this] { return raw_http_exchange(port, "", 10s); });
  // The wait's deadline and the silent connection's read limit.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  // Both sleeps must be registered before this. A read limit that began after the advance would
  // count from the new time and would not run out.
  clock.advance(kLoopbackReadTimeout);
  auto answer = silent.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kInvalidState);
  // Dropping the silent connection must leave the wait itself open for the real redirect.
  EXPECT_FALSE(finished(50ms));
  EXPECT_EQ(exchange(request_for(with_state("&id=c1"))), page_answer(ResultPageSet::ToolConnection, true, ""));
  EXPECT_EQ(outcome(), CallbackResult(ConnectionSucceeded{"c1", std::nullopt, std::nullopt}));
}

// The limit is 300 seconds from the start: at 299 the wait still answers, and one more second ends
// it. If a request restarted the limit, that last second would not be enough.
TEST_F(ConnectionWaitTest, DeadlineIsFixedWhenTheWaitStarts) {
  start();
  // The deadline has to be registered before the clock moves, or the 299 seconds would not count
  // towards it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_EQ(exchange(request_for("/favicon.ico")), kInvalidState);
  EXPECT_EQ(exchange(request_for(with_state(""))), kNothingToDo);
  EXPECT_FALSE(finished(50ms));
  clock.advance(1s);
  EXPECT_EQ(outcome(), CallbackResult(std::unexpected("Timed out waiting for the tool to connect.")));
  EXPECT_TRUE(port_closed());
}

TEST_F(ConnectionWaitTest, CancelThroughTheRegistryEndsTheWaitAndClosesThePort) {
  // The registry is shared by the whole process, so each test that uses it takes an id of its own.
  auto attempt = PendingConnections::global().register_attempt(std::string("listen-1"));
  ASSERT_TRUE(attempt);
  start(std::move(attempt->cancel));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(finished(50ms));
  EXPECT_TRUE(PendingConnections::global().cancel("listen-1"));
  EXPECT_EQ(outcome(), CallbackResult(std::unexpected("Connection cancelled.")));
  EXPECT_TRUE(port_closed());
  // The attempt still holds its guard here, so the false answer shows that the first cancel
  // already used up the entry.
  EXPECT_FALSE(PendingConnections::global().cancel("listen-1"));
}

// Registering an id again displaces the earlier attempt, and the earlier wait reports this in the
// same words as a cancel by the user.
TEST_F(ConnectionWaitTest, AnotherAttemptTakingTheIdEndsThisWait) {
  auto first = PendingConnections::global().register_attempt(std::string("listen-2"));
  ASSERT_TRUE(first);
  start(std::move(first->cancel));
  auto second = PendingConnections::global().register_attempt(std::string("listen-2"));
  EXPECT_EQ(outcome(), CallbackResult(std::unexpected("Connection cancelled.")));
  first->guard.release();
  // The id now belongs to the second attempt. Releasing the first one's guard must not remove that
  // entry, so the cancel still finds it.
  EXPECT_TRUE(PendingConnections::global().cancel("listen-2"));
}

// The poll takes the optional receiver by reference because it may empty it. A sent signal means
// cancelled, whereas a receiver whose attempt was displaced is dropped and polls as waiting.
TEST(ConnectionCancelPoll, SentCancelsClosedIsDroppedQuietWaits) {
  PendingConnections registry;
  std::optional<CancelReceiver> none;
  EXPECT_EQ(poll_cancel(none), CancelPoll::Waiting);

  auto quiet = registry.register_attempt(std::string("q"));
  std::optional<CancelReceiver> quiet_signal(std::move(quiet->cancel));
  EXPECT_EQ(poll_cancel(quiet_signal), CancelPoll::Waiting);
  EXPECT_TRUE(quiet_signal.has_value());

  auto sent = registry.register_attempt(std::string("s"));
  std::optional<CancelReceiver> sent_signal(std::move(sent->cancel));
  EXPECT_TRUE(registry.cancel("s"));
  EXPECT_EQ(poll_cancel(sent_signal), CancelPoll::Cancelled);

  auto replaced = registry.register_attempt(std::string("r"));
  std::optional<CancelReceiver> replaced_signal(std::move(replaced->cancel));
  auto newer = registry.register_attempt(std::string("r"));
  EXPECT_EQ(poll_cancel(replaced_signal), CancelPoll::Waiting);
  EXPECT_FALSE(replaced_signal.has_value());  // the attempt goes on without a signal
}

}  // namespace
}  // namespace zorvi::accounts
