/*
 * Moves exact bytes over loopback TCP from either end. raw_http_exchange() is a blocking client
 * that sends the caller's bytes and collects the answer until the server closes. RawHttpPeer is a
 * server for one connection: its constructor listens and starts a thread, serve() reads a request
 * and sends the scripted reply, and wait() collects what was seen through a promise. The peer
 * finds the request's end by its Content-Length, the client the answer's end by the close.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace zorvi::testsupport {
namespace {

// Reads errno, so it must be called before anything else can change it.
std::string error_text(std::string_view what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The Content-Length a request head names, 0 without one.
std::size_t content_length(std::string_view head) {
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "content-length" is not taken.
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  std::size_t i = at + kName.size();
  while (i < lower.size() && lower[i] == ' ') ++i;
  // Stays 0 when no digits follow or the number does not fit, since from_chars then leaves it
  // untouched.
  std::size_t length = 0;
  std::from_chars(lower.data() + i, lower.data() + lower.size(), length);
  return length;
}

// Waits up to `ms` for `fd` to be readable; false when the time passes or poll fails.
bool readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&pfd, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as readable, and the recv that follows reports which
    // it was.
    return ready == 1;
  }
}

// A peer's waits on its client: bounded, so a client that never comes cannot hold a test.
constexpr int kPeerWaitMs = 30000;

}  // namespace

// Returns what arrived before the server closed, possibly an empty string. A server that keeps the
// connection open makes this end in the timeout error, which gives only the number of bytes read.
std::expected<std::string, std::string> raw_http_exchange(std::uint16_t port, std::string_view request,
                                                          std::chrono::milliseconds timeout, bool close_write) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_text("socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(error_text("connect"));
  while (!request.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text("send"));
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // Ends only the sending side, so the server reads end of input while the answer can still come
  // back.
  if (close_write) ::shutdown(fd, SHUT_WR);

  std::string response;
  // One deadline for the whole answer, counted from the end of sending, so a server that trickles
  // bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("timed out after " + std::to_string(response.size()) + " bytes");
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text("poll"));
    }
    if (ready == 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return response;  // the server closed hard after answering
      return std::unexpected(error_text("recv"));
    }
    if (n == 0) return response;
    response.append(buf, static_cast<std::size_t>(n));
  }
}

// Binds to port 0 to have the system choose, then closes the socket, so the number is returned
// without being reserved. 0 means that no port could be had.
std::uint16_t unused_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  std::uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

RawHttpPeer::RawHttpPeer(Script script) : seen_future_(seen_.get_future()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener_, 1) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  // Started even when listening failed, so the destructor can always join; serve() returns early
  // when port_ is 0.
  thread_ = std::thread([this, script = std::move(script)]() mutable { serve(std::move(script)); });
}

RawHttpPeer::~RawHttpPeer() {
  // Wakes an accept that no client will answer.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // Joined before the listener is closed, so the thread never polls a descriptor number that has
  // been reused. A connection already accepted is served to its end first.
  thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

// Fulfils the promise on both ways out, so wait() gets a result even when no client came.
void RawHttpPeer::serve(Script script) {
  Seen seen;
  int conn = -1;
  if (port_ != 0 && readable(listener_, kPeerWaitMs)) conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    seen_.set_value(std::move(seen));
    return;
  }
  char buf[16384];
  std::size_t wanted = std::string::npos;  // the request's whole size, once its head is in
  while (seen.request.size() < wanted && readable(conn, kPeerWaitMs)) {
    ssize_t got = ::recv(conn, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    seen.request.append(buf, static_cast<std::size_t>(got));
    if (wanted == std::string::npos) {
      std::size_t end = seen.request.find("\r\n\r\n");
      // For "POST / HTTP/1.1" with the single header "Content-Length: 5", the blank line is found
      // at 34, so 34 + 4 + 5 = 43 bytes are wanted.
      if (end != std::string::npos) wanted = end + 4 + content_length(std::string_view(seen.request).substr(0, end + 2));
    }
  }
  // The reply goes out even if the request stopped short, so a script can answer a client that
  // sent only part of it.
  for (std::string_view rest = script.reply; !rest.empty();) {
    ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (script.wait_for_hang_up) {
    // Anything the client still sends is read past until it closes its end.
    while (readable(conn, kPeerWaitMs)) {
      ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A reset counts as hanging up too; running out of time does not.
        seen.hung_up = got == 0 || errno == ECONNRESET;
        break;
      }
    }
  }
  ::close(conn);
  seen_.set_value(std::move(seen));
}

// Gives the result once: get() empties the future, so a later call returns an empty Seen. After a
// timeout the future is still valid and can be waited on again.
RawHttpPeer::Seen RawHttpPeer::wait(std::chrono::milliseconds bound) {
  if (!seen_future_.valid() || seen_future_.wait_for(bound) != std::future_status::ready) return {};
  return seen_future_.get();
}

}  // namespace zorvi::testsupport
