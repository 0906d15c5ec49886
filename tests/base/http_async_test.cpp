/*
 * Tests the coroutine side of the HTTP client against a fake server, or a raw peer where the bytes
 * on the wire matter. A test starts an exchange on the shared runtime and gets a future, which it
 * waits on from its own thread. To look at exchanges in flight, handlers are parked in a Gate: the
 * test waits until enough requests have arrived, checks or cancels, then opens the gate. Results
 * are held to what the blocking send gives, and cancellation must end an exchange without harming
 * later ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include <unistd.h>

#include <thread>

#include "base/async.h"
#include "base/http.h"
#include "support/fake_http_server.h"
#include "support/raw_http.h"
#include "support/run_to_end.h"

namespace zorvi::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

using testsupport::start_on_runtime;

// Holds every request it gets until opened, so a test can look at the client while exchanges are
// in flight.
class Gate {
 public:
  // Runs on a server thread. The arrival is counted before the thread blocks, so wait_for_waiting
  // can see it. The count never goes down: it tells how many requests have arrived, not how many
  // are still held. Once the gate is open, later calls pass straight through.
  FakeResponse wait(FakeResponse response) {
    std::unique_lock lk(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lk, [&] { return open_; });
    return response;
  }
  // Returns false after ten seconds, so a request that never arrives fails the test instead of
  // hanging it.
  bool wait_for_waiting(int count) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, 10s, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class HttpAsyncTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  void TearDown() override {
    // wait() has no time limit, so a test that ended early on a failed assertion would leave
    // handlers blocked. They are released before the server is stopped.
    gate.open();
    server.stop();
  }

  HttpClient client(HttpClientOptions options = {}) {
    // Filled in only when the test gave none, so that paths such as "/items" reach the fake
    // server.
    if (options.base_url.empty()) options.base_url = server.base_url();
    return HttpClient(std::move(options));
  }

  void route_gated(const std::string& path) {
    server.route("GET", path, [this](const RecordedRequest&) { return gate.wait(FakeResponse{200, {}, "late"}); });
  }

  // Declared before the server so that it is destroyed after it, since the gated handlers use it.
  Gate gate;
  FakeHttpServer server;
};

TEST_F(HttpAsyncTest, AnswersAsTheBlockingSendDoes) {
  server.route("POST", "/items", FakeResponse{201, {{"Content-Type", "application/json"}, {"X-Trace", "t1"}}, R"({"id":7})"});
  server.route("GET", "/old", FakeResponse{302, {{"Location", "/new"}}, "moved"});
  server.route("GET", "/new", FakeResponse{200, {}, "here"});
  HttpClientOptions options;
  options.user_agent = "zorvi-desktop/0.88.17";
  options.default_headers = {{"X-Zorvi-Client", "desktop/0.88.17"}};

  auto r = start_on_runtime(client(options).async_send(HttpRequest::post("/items").json_body(Json{{"a", 1}}).bearer("tok"))).get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, R"({"id":7})");
  EXPECT_EQ(r->headers.get("x-trace"), "t1");
  EXPECT_EQ(r->url, server.base_url() + "/items");
  auto seen = server.requests().front();
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("user-agent"), "zorvi-desktop/0.88.17");
  EXPECT_EQ(seen.header("x-zorvi-client"), "desktop/0.88.17");

  auto followed = start_on_runtime(client().async_send(HttpRequest::get("/old"))).get();
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  // The URL reported is the one that answered after the redirect, with the relative Location
  // resolved against the server.
  EXPECT_EQ(followed->url, server.base_url() + "/new");
}

TEST_F(HttpAsyncTest, FailuresAreTheBlockingOnes) {
  server.route("GET", "/slow", FakeResponse{200, {}, "late", {}, 30s});
  FakeResponse drop;
  drop.drop_connection = true;
  server.route("GET", "/drop", drop);
  std::uint16_t unused = testsupport::unused_local_port();
  ASSERT_NE(unused, 0);

  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
    std::string prefix;
  };
  auto timed = HttpRequest::get("/slow");
  // Far below the route's 30 second delay, so the timeout always comes first.
  timed.timeout = 150ms;
  const Case cases[] = {
      {"builder", HttpRequest::get("ftp://example.com/x"), HttpErrorKind::Builder, "invalid request: URL scheme is not allowed"},
      {"header", HttpRequest::get("/x").header("X-A", "1\r\nX-B: 2"), HttpErrorKind::Builder, "invalid request: invalid header"},
      {"connect", HttpRequest::get("http://127.0.0.1:" + std::to_string(unused) + "/"), HttpErrorKind::Connect, "connect failure: "},
      {"timeout", timed, HttpErrorKind::Timeout, "timeout: "},
      {"dropped", HttpRequest::get("/drop"), HttpErrorKind::Other, "request failed: "},
  };
  // Both calls go through one client with the same request. Kind and URL must agree exactly, while
  // the message is checked only by its prefix, on the awaited side.
  const HttpClient shared = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto awaited = start_on_runtime(shared.async_send(c.request)).get();
    auto blocking = shared.send(c.request);
    ASSERT_FALSE(awaited.has_value());
    ASSERT_FALSE(blocking.has_value());
    EXPECT_EQ(awaited.error().kind, c.kind);
    EXPECT_TRUE(awaited.error().message.starts_with(c.prefix)) << awaited.error().message;
    EXPECT_EQ(awaited.error().kind, blocking.error().kind);
    EXPECT_EQ(awaited.error().url, blocking.error().url);
    // None of these cases gets as far as a response head, not even the dropped connection.
    EXPECT_FALSE(awaited.error().head_received);
  }
}

TEST_F(HttpAsyncTest, WaitingExchangesHoldNoWorker) {
  route_gated("/held");
  const HttpClient shared = client();
  // More exchanges in flight than the runtime has workers (the server takes at most 8 at once).
  const int count = static_cast<int>(Runtime::global().worker_count()) + 4;
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
  for (int i = 0; i < count; ++i) pending.push_back(start_on_runtime(shared.async_send(HttpRequest::get("/held"))));
  // With 4 workers the count is 8 and all of them reach a handler; with 8 workers it is 12, of
  // which only 8 can be held at a time, so waiting for 12 would time out.
  ASSERT_TRUE(gate.wait_for_waiting(std::min(count, 8)));

  // A plain job needs a free worker, so it finishes only if the waiting exchanges have given
  // theirs back.
  auto ran = Runtime::global().spawn([] { return 42; });
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "every worker is held by a waiting exchange";
  EXPECT_EQ(ran.get(), 42);
  // A zero wait only polls. All exchanges must still be unanswered, or the job could have run on a
  // worker freed by a finished one.
  for (auto& p : pending) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout);

  gate.open();
  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "late");
  }
}

TEST_F(HttpAsyncTest, CancellationAbortsTheTransfer) {
  route_gated("/held");
  server.route("GET", "/after", FakeResponse{200, {}, "fine"});
  const HttpClient shared = client();
  // A cancellation signal is not thread-safe. The coroutine runs on this strand and the emit is
  // posted to it, so the two never overlap.
  auto strand = asio::make_strand(Runtime::global().io_context());
  asio::cancellation_signal cancel;
  auto awaited = asio::co_spawn(strand, shared.async_send(HttpRequest::get("/held")),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Makes sure that the request has reached the server, so the cancellation meets a transfer in
  // flight and not one yet to start.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });

  // Ends while the server still holds the answer back.
  ASSERT_EQ(awaited.wait_for(10s), std::future_status::ready);
  try {
    awaited.get();
    ADD_FAILURE() << "a cancelled exchange answered";
  } catch (const boost::system::system_error& e) {
    // Cancellation comes out of the future as an exception, not as an HttpError inside the result.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // The multi handle carries on with other exchanges.
  auto next = start_on_runtime(shared.async_send(HttpRequest::get("/after"))).get();
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->body, "fine");
}

TEST(HttpAsync, CancellationMidBodyClosesTheConnection) {
  // A peer that sends the head and a first piece of a long body, then waits to see the client
  // hang up.
  testsupport::RawHttpPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst", true});
  auto strand = asio::make_strand(Runtime::global().io_context());
  asio::cancellation_signal cancel;
  std::promise<void> first_piece;
  auto awaited = asio::co_spawn(
      strand,
      HttpClient().async_send_streamed(HttpRequest::get(peer.url() + "/"),
                                       [&first_piece, seen = false](std::string_view) mutable {
                                         // The body may come in several pieces, and setting a
                                         // promise twice throws, so only the first one sets it.
                                         if (!seen) first_piece.set_value();
                                         seen = true;
                                         return true;
                                       }),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(first_piece.get_future().wait_for(10s), std::future_status::ready);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });

  EXPECT_THROW(awaited.get(), boost::system::system_error);
  EXPECT_TRUE(peer.wait().hung_up) << "the connection was left open";
}

TEST_F(HttpAsyncTest, StreamsChunksAndCanStop) {
  FakeResponse chunked;
  chunked.headers = {{"Content-Type", "application/x-ndjson"}};
  // The last chunk is large enough to arrive in several pieces. The test therefore compares the
  // joined text and does not count the calls.
  chunked.chunks = {"{\"a\":1}\n", "{\"b\":2}\n", std::string(300000, 'x')};
  server.route("POST", "/chat/stream/agent", chunked);
  // 4 MiB, far more than one piece, so most of the body is still to come when the callback refuses
  // the first.
  server.route("GET", "/big", FakeResponse{200, {}, std::string(4 << 20, 'y')});

  // The callbacks run on the runtime's threads and hold these by shared pointer, so they stay
  // valid for as long as a callback exists.
  auto collected = std::make_shared<std::string>();
  auto heads = std::make_shared<int>(0);
  auto r = start_on_runtime(client().async_send_streamed(
                     HttpRequest::post("/chat/stream/agent").json_body(Json::object()),
                     [collected, heads](std::string_view chunk) {
                       // Refuses the body unless the head came exactly once before it. The refusal
                       // would show up below as a stopped exchange and missing text.
                       if (*heads != 1) return false;
                       collected->append(chunk);
                       return true;
                     },
                     [heads](const HttpResponseHead& head) {
                       ++*heads;
                       return head.status == 200;
                     }))
               .get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(*heads, 1);
  EXPECT_EQ(r->head.headers.get("content-type"), "application/x-ndjson");
  EXPECT_EQ(*collected, chunked.chunks[0] + chunked.chunks[1] + chunked.chunks[2]);

  auto calls = std::make_shared<int>(0);
  auto stopped = start_on_runtime(client().async_send_streamed(HttpRequest::get("/big"), [calls](std::string_view) {
                   ++*calls;
                   return false;
                 })).get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  // Stopping from the callback is not an error: the result holds a value with stopped set, and no
  // further piece is delivered.
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(*calls, 1);
}

TEST_F(HttpAsyncTest, ManyExchangesAtOnce) {
  server.route("GET", "/n", FakeResponse{200, {}, "ok"});
  const HttpClient shared = client();
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
  for (int i = 0; i < 64; ++i) pending.push_back(start_on_runtime(shared.async_send(HttpRequest::get("/n"))));
  int ok = 0;
  for (auto& p : pending) {
    auto r = p.get();
    // Counts instead of asserting, so every future is collected before the verdict.
    if (r && r->status == 200 && r->body == "ok") ++ok;
  }
  EXPECT_EQ(ok, 64);
  // Exactly one logged request per exchange: none was lost and none was sent twice.
  EXPECT_EQ(server.request_count(), 64u);
}

}  // namespace
}  // namespace zorvi::base
