/*
 * Checks the blocking side of the HTTP client from both ends: what a fake server on the loopback
 * address saw, and what the caller got back. A test registers a route, sends through a client
 * whose base address is that server, then compares the result with the recorded requests. An error
 * status such as 404 comes back as a value, while a failure comes back as an error with a kind, a
 * message, a URL and whether the head had arrived. Streamed sends pass the head, then the body
 * pieces, to callbacks that can end the transfer. The last tests check status texts and header
 * storage without a server.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_http_server.h"
#include "support/raw_http.h"

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

// GoogleTest builds a new fixture for each test, so routes and recorded requests start empty and
// the exact request counts below hold whatever order the tests run in.
class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Makes a new client at each call. In client().send(...) that client is gone at the end of the
  // statement, so the result must not depend on it.
  HttpClient client(HttpClientOptions options = {}) {
    // An empty base address is replaced by the fake server's, so a test that needs a client with
    // no base has to construct HttpClient directly.
    if (options.base_url.empty()) options.base_url = server.base_url();
    return HttpClient(std::move(options));
  }

  FakeHttpServer server;
};

TEST_F(HttpClientTest, GetsStatusHeadersAndBody) {
  server.route("GET", "/profile", FakeResponse{200, {{"Content-Type", "application/json"}, {"X-Trace", "t1"}}, R"({"a":1})"});
  auto r = client().send(HttpRequest::get("/profile"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, R"({"a":1})");
  // Looked up in another case than it was sent in: header names compare without regard to case,
  // while values stay as they are.
  EXPECT_EQ(r->headers.get("content-type"), "application/json");
  EXPECT_EQ(r->headers.get("X-TRACE"), "t1");
  EXPECT_FALSE(r->headers.get("x-missing").has_value());
  // The request held only a path; the response reports the full address after joining it to the
  // base.
  EXPECT_EQ(r->url, server.base_url() + "/profile");
}

TEST_F(HttpClientTest, SendsJsonBearerAndClientHeaders) {
  server.route("POST", "/otp", FakeResponse{204, {}, ""});
  HttpClientOptions options;
  options.user_agent = "zorvi-desktop/0.88.17";
  options.default_headers = {{"X-Zorvi-Client", "desktop/0.88.17"}, {"Accept", "application/json"}};
  auto request = HttpRequest::post("/otp").json_body(Json{{"email", "a@b.c"}}).bearer("tok").header("Accept", "*/*");
  auto r = client(options).send(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 204);

  // This has to be an ASSERT: front() on an empty list would be undefined behaviour if no request
  // had arrived.
  ASSERT_EQ(server.request_count(), 1u);
  auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/otp");
  EXPECT_EQ(seen.body, R"({"email":"a@b.c"})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("user-agent"), "zorvi-desktop/0.88.17");
  EXPECT_EQ(seen.header("x-zorvi-client"), "desktop/0.88.17");
  EXPECT_EQ(seen.header("accept"), "*/*");  // the request's own header replaced the default
  // libcurl can add an Expect header of its own to requests with a body, so the test pins down
  // that none is sent here.
  EXPECT_FALSE(seen.header("expect").has_value());
}

TEST_F(HttpClientTest, SendsFormBodies) {
  server.route("POST", "/token", FakeResponse{200, {}, "{}"});
  auto r = client().send(HttpRequest::post("/token").form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a+b c"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto seen = server.requests().front();
  // In form encoding a bare plus sign means a space. The value "a+b c" therefore becomes
  // "a%2Bb+c": the real plus is escaped and the space turns into a plus.
  EXPECT_EQ(seen.body, "grant_type=refresh_token&refresh_token=a%2Bb+c");
  EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, AddsNoContentTypeOfItsOwn) {
  server.route("PUT", "/upload", FakeResponse{200, {}, ""});
  auto request = HttpRequest::put("/upload");
  // The length is given because the data starts with a null byte. Without it the constructor would
  // stop there and yield an empty string instead of the 5 bytes 0, 1, 'r', 'a', 'w'.
  request.body = std::string("\x00\x01raw", 5);
  auto r = client().send(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto seen = server.requests().front();
  EXPECT_EQ(seen.body, request.body);
  EXPECT_FALSE(seen.header("content-type").has_value());
  EXPECT_EQ(seen.header("content-length"), "5");
}

TEST_F(HttpClientTest, StreamsARequestBodyFromASource) {
  server.route("PUT", "/object", FakeResponse{200, {}, ""});
  // The distinct tail makes a lost or repeated last piece show up when the bodies are compared;
  // the whole is 200003 bytes.
  const std::string payload = std::string(200000, 'a') + "end";
  std::size_t offset = 0;
  auto request = HttpRequest::put("/object");
  request.header("x-amz-checksum-sha256", "abc=");
  // The source hands out the payload piece by piece, with offset carrying over between calls. Once
  // all is read, payload.size() - offset is 0 and it returns 0. An empty optional, unlike 0, means
  // the source failed, as the second half of this test shows. The captured locals must outlive the
  // send.
  request.body_source = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
    std::size_t n = std::min(capacity, payload.size() - offset);
    std::copy_n(payload.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  // The size is declared up front, which lets the request carry a Content-Length instead of
  // chunked transfer encoding; both are checked below.
  request.body_source_size = payload.size();
  auto r = client().send(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, payload);
  EXPECT_EQ(seen.header("content-length"), std::to_string(payload.size()));
  EXPECT_FALSE(seen.header("content-type").has_value());
  EXPECT_FALSE(seen.header("transfer-encoding").has_value());

  auto failing = HttpRequest::put("/object");
  failing.body_source = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
  // Bytes are promised, so the client has to ask the source for them and meets its failure.
  failing.body_source_size = 10;
  auto f = client().send(failing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, HttpErrorKind::Other);
  EXPECT_NE(f.error().message.find("request body"), std::string::npos) << f.error().message;
}

TEST_F(HttpClientTest, JoinsPathsToTheBaseAndNormalisesUrls) {
  server.route("GET", "/api/v1/items", FakeResponse{200, {}, "ok"});
  server.route("GET", "/b%20c", FakeResponse{200, {}, "ok"});
  HttpClientOptions options;
  // The base ends in a slash and the path starts with one. They join to "/api/v1/items", with a
  // single slash and with the base's own path kept, not replaced.
  options.base_url = server.base_url() + "/api/";
  EXPECT_EQ(client(options).send(HttpRequest::get("/v1/items")).value().status, 200);

  // An absolute URL is used as given, despite the client's base. The "/a/.." part cancels out, the
  // space in the path and the one in the query each become "%20", and the fragment stays out of
  // what the server sees.
  auto r = client().send(HttpRequest::get(server.base_url() + "/a/../b c?q=1 2#frag"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The newest request is the one wanted, since the send above has already left one in the list.
  auto seen = server.requests().back();
  EXPECT_EQ(seen.path, "/b%20c");
  EXPECT_EQ(seen.query, "q=1%202");
}

TEST_F(HttpClientTest, RefusesWhatCannotBeARequest) {
  struct Case {
    const char* name;
    HttpRequest request;
    std::string detail;
  };
  // Built directly, because client() would fill in a base address and "/x" would then be a valid
  // request.
  HttpClient no_base{HttpClientOptions{}};
  const Case cases[] = {
      {"not_a_url", HttpRequest::get("not a url"), "relative URL without a base"},
      {"bad_host", HttpRequest::get("https://exa mple.com/"), "invalid domain character"},
      {"ftp", HttpRequest::get("ftp://example.com/x"), "URL scheme is not allowed"},
      {"header_injection", HttpRequest::get(server.base_url() + "/").header("X-A", "1\r\nX-B: 2"), "invalid header"},
      {"bad_header_name", HttpRequest::get(server.base_url() + "/").header("Bad Name", "1"), "invalid header"},
      {"bad_method", [&] { auto r = HttpRequest::get(server.base_url() + "/"); r.method = "GE T"; return r; }(), "invalid method"},
      {"path_without_base", HttpRequest::get("/x"), "base address"},
  };
  for (const auto& c : cases) {
    auto r = no_base.send(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Builder) << c.name;
    EXPECT_NE(r.error().message.find(c.detail), std::string::npos) << c.name << ": " << r.error().message;
  }
  // A line break in the agent text would start a new header line on the wire. Constructing the
  // client reports nothing; the refusal comes as a Builder error from send.
  HttpClientOptions bad_agent;
  bad_agent.user_agent = "zorvi\r\nX-Injected: 1";
  auto r = HttpClient(bad_agent).send(HttpRequest::get(server.base_url() + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
  // Several of the refused requests name this server's address, so a count of zero shows they were
  // turned down before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  server.route("GET", "/old", FakeResponse{302, {{"Location", "/new"}}, "moved"});
  server.route("GET", "/new", FakeResponse{200, {{"X-Final", "yes"}}, "here"});

  auto followed = client().send(HttpRequest::get("/old"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->headers.get("x-final"), "yes");
  // The headers belong to the final answer alone: the 302's Location must not be mixed in with
  // those of "/new".
  EXPECT_FALSE(followed->headers.contains("location"));
  EXPECT_EQ(followed->url, server.base_url() + "/new");

  HttpClientOptions options;
  options.follow_redirects = false;
  auto kept = client(options).send(HttpRequest::get("/old"));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  // With following switched off the 302 is an ordinary answer, handed over with its own headers
  // and body.
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->reason, "Found");
  EXPECT_EQ(kept->headers.get("location"), "/new");
  EXPECT_EQ(kept->body, "moved");
}

TEST_F(HttpClientTest, RedirectLoopIsARedirectError) {
  // The target redirects to itself, so the request can end only because the client gives up
  // following.
  server.route("GET", "/loop", FakeResponse{302, {{"Location", "/loop"}}, ""});
  auto r = client().send(HttpRequest::get("/loop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect);
  EXPECT_TRUE(r.error().message.starts_with("redirect failure: ")) << r.error().message;
}

// The plain listener a redirect points at records whether it was reached: a refused redirect
// must not be sent at all. "localhost" is plain http on another name than 127.0.0.1.
TEST_F(HttpClientTest, HttpsRedirectsOnlyRefusesOtherAddressesBeforeAsking) {
  FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.start());
  elsewhere.route("GET", "/landing", FakeResponse{200, {}, "landed"});
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    const char* name;
    int status;
    std::string location;
    bool https_only;
    bool followed;
  };
  const std::string plain = "http://localhost:" + port + "/landing";
  const Case cases[] = {
      {"plain http elsewhere, refused", 302, plain, true, false},
      {"the same without the rule", 302, plain, false, true},
      {"a 301", 301, plain, true, false},
      {"a 307", 307, plain, true, false},
      {"scheme-relative from plain http", 302, "//localhost:" + port + "/landing", true, false},
#if defined(ZORVI_TEST_HOOKS)
      {"plain http to 127.0.0.1 in a test build", 302, "http://127.0.0.1:" + port + "/landing", true, true},
#else
      {"plain http to 127.0.0.1", 302, "http://127.0.0.1:" + port + "/landing", true, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener is shared by all cases, so requests of an earlier case would spoil this one's
    // count.
    elsewhere.clear_requests();
    // The same path is registered again for each case, so the test relies on the newest route
    // taking the place of the one before.
    server.route("GET", "/away", FakeResponse{c.status, {{"Location", c.location}}, "moved"});
    HttpClientOptions options;
    options.https_redirects_only = c.https_only;
    auto r = client(options).send(HttpRequest::get("/away"));
    // Counted before the result is examined, so a request that slipped through is reported even
    // when the client also returned an error.
    EXPECT_EQ(elsewhere.request_count(), c.followed ? 1u : 0u);
    if (c.followed) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "landed");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect);
    // A redirect loop has the same error kind; this flag is what tells a refused address apart
    // from it.
    EXPECT_TRUE(r.error().redirect_not_https);
    EXPECT_EQ(r.error().message, "redirect failure: refused a redirect to an address that is not https");
    // The error names the address that sent the redirect, not the refused target.
    EXPECT_EQ(r.error().url, server.base_url() + "/away");
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  server.route("GET", "/missing", FakeResponse{404, {}, "nope"});
  auto r = client().send(HttpRequest::get("/missing"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->body, "nope");
}

TEST_F(HttpClientTest, ConnectFailureSaysSo) {
  // Nothing should be listening on this port, so the connection is refused. Zero would not be a
  // usable port, hence the check.
  std::uint16_t port = testsupport::unused_local_port();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x?secret=1";
  auto r = HttpClient().send(HttpRequest::get(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  EXPECT_TRUE(r.error().message.starts_with("connect failure: ")) << r.error().message;
  // The message leaves out the query string, while the url field keeps the address in full.
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  EXPECT_EQ(r.error().url, url);
  EXPECT_FALSE(r.error().head_received);
}

TEST_F(HttpClientTest, TimeLimitSaysTimeout) {
  // The answer is held back for 30 seconds, far longer than the limits of 200 and 100 milliseconds
  // used below, so only the limit can end the request.
  server.route("GET", "/slow", FakeResponse{200, {}, "late", {}, 30s});
  HttpClientOptions options;
  options.timeout = 200ms;
  auto r = client(options).send(HttpRequest::get("/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(r.error().message.starts_with("timeout: ")) << r.error().message;

  // A request's own limit wins over the client's.
  auto request = HttpRequest::get("/slow");
  request.timeout = 100ms;
  auto again = client().send(request);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, DroppedConnectionIsAnOtherFailureWithoutHead) {
  FakeResponse drop;
  drop.drop_connection = true;
  server.route("GET", "/drop", drop);
  auto r = client().send(HttpRequest::get("/drop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
  // No byte of an answer came, which is how this differs from a body cut short after its head:
  // both have the kind Other.
  EXPECT_FALSE(r.error().head_received);
}

TEST(HttpClient, BodyCutShortIsAFailureAfterTheHead) {
  // Announces 100 bytes, sends 3 and hangs up: the head arrived, the body never did.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind. getsockname then writes it back
  // into addr, where the URL below takes it from.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The socket is already listening, so the client can connect before this thread reaches accept.
  // Keep ASSERTs out of the stretch up to the join: returning early would destroy a joinable
  // thread and terminate the process.
  std::thread peer([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    // The request is read before the reply goes out, because closing a socket with unread data can
    // reset the connection and cost the client the head it should receive.
    char buf[4096];
    ::recv(conn, buf, sizeof buf, 0);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    ::send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(conn);
  });
  auto r = HttpClient().send(HttpRequest::get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  peer.join();
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().head_received);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
}

TEST_F(HttpClientTest, StreamsChunksAfterTheHead) {
  FakeResponse chunked;
  chunked.headers = {{"Content-Type", "application/x-ndjson"}};
  // The last chunk is large, and the client may pass it on in several pieces. The test therefore
  // compares the joined text and never counts the calls.
  chunked.chunks = {"{\"a\":1}\n", "{\"b\":2}\n", std::string(300000, 'x')};
  server.route("POST", "/chat/stream/agent", chunked);

  std::string collected;
  int heads = 0;
  bool head_before_body = true;
  auto r = client().send_streamed(
      HttpRequest::post("/chat/stream/agent").json_body(Json::object()),
      [&](std::string_view chunk) {
        // Stays true only if each piece finds that the head callback has run exactly once.
        head_before_body = head_before_body && heads == 1;
        collected.append(chunk);
        return true;
      },
      [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.get("content-type"), "application/x-ndjson");
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(head_before_body);
  EXPECT_EQ(collected, chunked.chunks[0] + chunked.chunks[1] + chunked.chunks[2]);
  EXPECT_EQ(r->head.status, 200);
}

TEST_F(HttpClientTest, StreamCanStop) {
  server.route("GET", "/big", FakeResponse{200, {}, std::string(4 << 20, 'y')});
  int calls = 0;
  // Returning false ends the transfer at the first piece, though the body is 4 MiB. Stopping is a
  // success with stopped set, not an error.
  auto r = client().send_streamed(HttpRequest::get("/big"), [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(calls, 1);

  calls = 0;
  // The head callback returns false for status 200, so the transfer ends before any body. The body
  // callback would accept data, but the count of 0 shows it was not called.
  auto at_head = client().send_streamed(
      HttpRequest::get("/big"), [&](std::string_view) { return ++calls > 0; },
      [](const HttpResponseHead& head) { return head.status != 200; });
  ASSERT_TRUE(at_head.has_value());
  EXPECT_TRUE(at_head->stopped);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpClientTest, StreamedHeadArrivesForBodilessAnswers) {
  // With an empty body no piece ever arrives, so the head callback cannot depend on the first
  // piece to set it off.
  server.route("GET", "/empty", FakeResponse{503, {{"Retry-After", "5"}}, ""});
  int heads = 0;
  auto r = client().send_streamed(
      HttpRequest::get("/empty"), [](std::string_view) { return true; },
      [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 503);
        return true;
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(r->head.headers.get("retry-after"), "5");
  EXPECT_EQ(r->head.reason, "Service Unavailable");
}

TEST_F(HttpClientTest, HeadRequestsHaveNoBody) {
  // Registered for GET only; the fake also answers HEAD from it, as the status 200 shows.
  server.route("GET", "/file", FakeResponse{200, {}, "content"});
  auto request = HttpRequest::get("/file");
  request.method = "HEAD";
  auto r = client().send(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(server.requests().front().method, "HEAD");
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  server.route("GET", "/n", FakeResponse{200, {}, "ok"});
  // One const client is used by all the threads at once, so send must work without outside
  // locking.
  const HttpClient shared = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto r = shared.send(HttpRequest::get("/n"));
        // Threads only add to an atomic counter; the checks wait until all have been joined.
        if (r && r->status == 200 && r->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  // Eight threads send ten requests each. Exactly 80 at the server also means that none was sent
  // twice.
  EXPECT_EQ(server.request_count(), 80u);
}

TEST(HttpTexts, ReasonPhrases) {
  EXPECT_EQ(canonical_reason_phrase(404), "Not Found");
  EXPECT_EQ(canonical_reason_phrase(503), "Service Unavailable");
  // A status with no standard phrase gives an empty text, not an error.
  EXPECT_EQ(canonical_reason_phrase(299), "");
  EXPECT_EQ(http_error_kind_text(HttpErrorKind::Connect), "connect failure");
}

TEST(HttpHeaders, CaseInsensitiveMultiValues) {
  // Names differing only in case are one header with two values, which get_all returns in the
  // order they were added.
  HttpHeaders h{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X", "1"}};
  EXPECT_EQ(h.get_all("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  // set replaces the entry stored as "X" instead of adding a second one, so get_all finds one
  // value.
  h.set("x", "2");
  EXPECT_EQ(h.get("X"), "2");
  EXPECT_EQ(h.get_all("x").size(), 1u);
  // Removal takes out both values, whatever case each name was stored in.
  h.remove("set-cookie");
  EXPECT_FALSE(h.contains("Set-Cookie"));
}

}  // namespace
}  // namespace zorvi::base
