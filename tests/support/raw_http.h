#pragma once
// A bare TCP client for checks on the exact bytes a local server sends back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace zorvi::testsupport
