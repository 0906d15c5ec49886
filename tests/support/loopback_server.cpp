/*
 * Accepts on a background thread and runs the callback on that same thread, so a second client
 * waits in the backlog until the first is done. stop() sets a flag under the mutex, shuts the
 * listener down to wake the thread, joins it, and only then closes the descriptor the thread was
 * using.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace zorvi::testsupport {

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so bind picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

bool LoopbackServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// The poll's bound is only how soon a stop is seen when the shutdown does not wake it.
void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return;
    // Checked before accepting, so a connection that arrives along with the stop is not served.
    if (stopping()) return;
    if ((p.revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Runs without the mutex held; the callback must not call stop(), which would join its own
    // thread.
    serve_(fd);
    ::close(fd);
  }
}

}  // namespace zorvi::testsupport
