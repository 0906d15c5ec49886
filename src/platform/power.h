#pragma once
// System power requests that keep the computer from sleeping while work that matters runs.
// A request is created with its reason, then set; clearing it lets the system sleep again, and
// closing frees it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zorvi::platform {

using PowerRequestId = std::uint64_t;

class PowerApi {
 public:
  virtual ~PowerApi() = default;
  virtual std::expected<PowerRequestId, std::string> create_request(const std::string& reason) = 0;
  // Asks that the system stay awake (no sleep) while the request is set.
  virtual std::expected<void, std::string> set_request(PowerRequestId id) = 0;
  virtual std::expected<void, std::string> clear_request(PowerRequestId id) = 0;
  virtual void close_request(PowerRequestId id) = 0;
};

}  // namespace zorvi::platform
