#pragma once
// A plain HTTP server on 127.0.0.1 that answers every request with the same scripted bytes, piece
// by piece with pauses between them, and then closes the connection: for answers no ordinary
// server gives, such as a body cut off in the middle or one that trickles in.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace zorvi::frontdata::testing {

class ScriptedServer {
 public:
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };

  explicit ScriptedServer(std::vector<Piece> pieces)
      : pieces_(std::move(pieces)), server_([this](int fd) { answer(fd); }) {}

  // Pauses end at once; the connection being answered is closed.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int requests() const { return requests_.load(); }

 private:
  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    for (const auto& piece : pieces_) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, piece.pause_before, [this] { return stopping_; })) return;
      lock.unlock();
      if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::vector<Piece> pieces_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  testsupport::LoopbackServer server_;  // last: its thread uses everything above
};

}  // namespace zorvi::frontdata::testing
