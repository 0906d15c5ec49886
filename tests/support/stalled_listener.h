#pragma once
// A port on 127.0.0.1 where a client's connect never completes: the listener's queue is full and
// nothing takes from it, so the system drops every new handshake and the client keeps waiting,
// as it would for a host that does not answer.
#include <cstdint>
#include <string>

namespace zorvi::testsupport {

class StalledListener {
 public:
  StalledListener();  // throws std::runtime_error when the port cannot be set up
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection the queue holds
  std::uint16_t port_ = 0;
};

}  // namespace zorvi::testsupport
