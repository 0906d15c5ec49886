/*
 * The constructor fills a loopback listener's queue with a connection of its own and never accepts
 * it, and both sockets stay open until the destructor.
 */
#include "support/stalled_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvi::testsupport {

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so bind picks a free one; getsockname then writes it into `addr` for
  // connect and port_.
  socklen_t len = sizeof addr;
  // A backlog of 0 queues one connection; once the filler sits in it, the queue is full.
  bool ok = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener_, 0) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel finishes this handshake without an accept, so the blocking connect returns.
    ok = filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  // A throwing constructor gets no destructor call, so the sockets are closed here.
  if (!ok) {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot set up a stalled listener");
  }
  port_ = ntohs(addr.sin_port);
}

StalledListener::~StalledListener() {
  ::close(filler_);
  ::close(listener_);
}

std::string StalledListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace zorvi::testsupport
