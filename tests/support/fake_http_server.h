#pragma once
// A scripted HTTP server on 127.0.0.1 at a port the system picks, standing in for outside
// services, over plain HTTP or TLS. Routes answer by method and path, optionally for one Host;
// every request is logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace zorvi::testsupport {

struct FakeServerOptions {
  // Serve HTTPS with this certificate (see TestCertificateAuthority::issue); none: plain HTTP.
  std::optional<TlsIdentity> tls;
  // Keep connections open between requests; by default each connection carries one request.
  bool keep_alive = false;
};

// Holds a response back until the test opens it, so what a test does "while the request is out"
// cannot miss its window. stop() opens every gate a request waits at.
class ResponseGate {
 public:
  void open();
  // True once a request is held here (or was, and the gate has opened since).
  bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void hold();  // the server's side: marks the request held and waits for open()

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // a Content-Type here sets the body's type
  std::string body;
  std::vector<std::string> chunks;     // when set, the body goes out chunked, one piece per chunk
  std::chrono::milliseconds delay{0};  // wait before answering; stop() cuts it short
  bool drop_connection = false;        // close the connection without answering at all
  // Runs on the server's thread before chunk `index` goes out, so a test can hold a chunk back
  // until the client has seen the one before.
  std::function<void(std::size_t index)> before_chunk;
  std::shared_ptr<ResponseGate> gate;  // answer only once it opens (after any delay)
};

struct RecordedRequest {
  std::string method;
  std::string host;   // the Host header without its port, ASCII lower case
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without "?"; empty when there was none
  bool has_query = false;
  // Sorted by name (the server library keeps them so), not in arrival order; use
  // raw_http_exchange where order or exact bytes matter.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the request body's bytes

  std::optional<std::string> header(std::string_view name) const;  // ignoring ASCII case
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeHttpServer();
  explicit FakeHttpServer(FakeServerOptions options);
  ~FakeHttpServer();  // stop()
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool start();  // false when no port could be bound
  void stop();   // idempotent; pending delays end at once

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", or "https://..." over TLS
  bool tls() const;

  // Every request to method+path gets `response`. A later route for the same pair replaces it.
  void route(std::string method, std::string path, FakeResponse response);
  // One response per request in order; the last repeats.
  void route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses);
  void route(std::string method, std::string path, Handler handler);

  // The same for requests whose Host header names `host` (port left out, ASCII case ignored).
  // They come before the routes for any host, so one fake can stand in for several services.
  void route_on(std::string host, std::string method, std::string path, FakeResponse response);
  void route_sequence_on(std::string host, std::string method, std::string path, std::vector<FakeResponse> responses);
  void route_on(std::string host, std::string method, std::string path, Handler handler);

  // Requests without a route get 404 with the body "no route".
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Until a request that `match` picks has come in (or had come in before).
  bool wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::testsupport
