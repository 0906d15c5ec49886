#pragma once
// A bare TCP client for checks on the exact bytes a local server sends back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace zorvi::testsupport {

// Connects to 127.0.0.1:port, sends `request` as it is and reads until the server closes the
// connection (so a keep-alive server needs "Connection: close" in the request). With
// `close_write` the sending half is shut first; some servers take that for a vanished client.
// Fails on connect errors and when `timeout` passes first.
std::expected<std::string, std::string> raw_http_exchange(std::uint16_t port, std::string_view request,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                          bool close_write = false);

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t unused_local_port();

// A bare TCP server for answers no well-behaved server gives (a body cut short, a stream that
// stalls): it takes one connection on 127.0.0.1, reads the whole request (its head and a
// Content-Length body), sends `reply` exactly as given and then, with `wait_for_hang_up`,
// waits for the client to close its end before closing its own.
class RawHttpPeer {
 public:
  struct Script {
    std::string reply;
    bool wait_for_hang_up = false;
  };
  explicit RawHttpPeer(Script script);
  ~RawHttpPeer();  // a peer never called gives up its wait and is joined
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Seen {
    std::string request;  // the bytes read before the reply went out
    bool hung_up = false;  // with wait_for_hang_up: the client closed within `bound`
  };
  // Waits until the connection is over; the bound only keeps a broken test from hanging.
  Seen wait(std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  void serve(Script script);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<Seen> seen_;
  std::future<Seen> seen_future_;
  std::thread thread_;
};

}  // namespace zorvi::testsupport
