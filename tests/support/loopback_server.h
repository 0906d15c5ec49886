#pragma once
// A TCP listener on 127.0.0.1 at a port the system picks, with a thread that hands each
// connection to the test's own code, one at a time: for servers that must write or keep bytes no
// ordinary server would.
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zorvi::testsupport {

class LoopbackServer {
 public:
  // Serves one connection; the descriptor is closed once it returns.
  using Serve = std::function<void(int fd)>;

  explicit LoopbackServer(Serve serve);  // throws std::runtime_error when no port can be bound
  ~LoopbackServer();                     // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes no more connections and waits for the one being served; idempotent.
  void stop();

 private:
  void accept_loop();
  bool stopping() const;

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvi::testsupport
