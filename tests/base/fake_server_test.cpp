/*
 * Tests the test helpers themselves: the fake HTTP server, the raw exchange and the temporary
 * folder. The server tests start a server, register routes, send requests over a socket and then
 * compare the replies with what the server logged. Other tests can rely on the log, on replies
 * played in order and on a prompt stop because these hold here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/http.h"
#include "support/fake_http_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace zorvi::testsupport {
namespace {

TEST(FakeHttpServer, LogsRequestsAndPlaysSequences) {
  FakeHttpServer server;
  ASSERT_TRUE(server.start());
  server.route_sequence("GET", "/retry", {FakeResponse{503, {}, "busy"}, FakeResponse{200, {}, "fine"}});
  std::string reply;
  // Two replies are registered for three requests: the first gets 503, the second 200, and the
  // third 200 again because the last reply repeats. After the loop, reply holds the third.
  for (int i = 0; i < 3; ++i) {
    auto r = raw_http_exchange(server.port(), "GET /retry?x=%20y HTTP/1.1\r\nHost: t\r\nX-Test: 1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    reply = *r;
    if (i == 0) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    }
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("fine")) << reply;

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/retry");
  EXPECT_TRUE(log[0].has_query);
  // The query is logged as sent, without the question mark and with %20 left undecoded.
  EXPECT_EQ(log[0].query, "x=%20y");
  EXPECT_EQ(log[0].header("x-test"), "1");
  // The client sent no such header, so the log must not show one added on the server's side.
  EXPECT_FALSE(log[0].header("REMOTE_ADDR").has_value());

  auto unrouted = raw_http_exchange(server.port(), "GET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(unrouted.has_value());
  EXPECT_TRUE(unrouted->starts_with("HTTP/1.1 404")) << *unrouted;
  server.stop();
  server.stop();
}

TEST(FakeHttpServer, HandlersSeeTheRequest) {
  FakeHttpServer server;
  ASSERT_TRUE(server.start());
  server.route("POST", "/echo", [](const RecordedRequest& req) {
    return FakeResponse{201, {{"Content-Type", "text/x-echo"}}, req.body + "!"};
  });
  base::HttpClient client;
  auto request = base::HttpRequest::post(server.base_url() + "/echo");
  request.body = "hi";
  auto r = client.send(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hi!");
  EXPECT_EQ(r->headers.get("content-type"), "text/x-echo");
  EXPECT_TRUE(server.wait_for_requests(1));
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeHttpServer, StopCutsDelaysShort) {
  FakeHttpServer server;
  ASSERT_TRUE(server.start());
  FakeResponse slow{200, {}, "late", {}, std::chrono::hours(1)};
  server.route("GET", "/slow", slow);
  std::thread caller([&] { (void)raw_http_exchange(server.port(), "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"); });
  // Without this wait the stop could come before the request arrived, and no delay would be cut
  // short.
  ASSERT_TRUE(server.wait_for_requests(1));
  server.stop();  // returns although the handler was asked to wait an hour
  caller.join();
}

TEST(RawHttp, ConnectFailureIsAnError) {
  EXPECT_FALSE(raw_http_exchange(unused_local_port(), "x").has_value());
}

TEST(TempDir, RemovesItselfWithItsContent) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // The path is copied out because dir is destroyed at the end of the block, before the last
    // check.
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "f") << "x";
    TempDir other;
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace zorvi::testsupport
