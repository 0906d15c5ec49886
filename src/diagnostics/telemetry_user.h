#pragma once
// The signed-in identity the front end announces for error-tracking events, and developer mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace zorvi::diag {

struct TelemetryUser {
  std::string userId;
  std::optional<std::string> emailHash;
  std::optional<std::string> orgId;
};

// The announced identity and whether one ever arrived. The two locks are never held together.
class TelemetryIdentity {
 public:
  // Replaces the identity; the first one switches `ready` on for good.
  void store(std::optional<TelemetryUser> user);
  std::optional<TelemetryUser> current() const;
  // True as soon as an identity has arrived, false when `timeout` passes first.
  bool wait(std::chrono::nanoseconds timeout, base::Clock& clock = base::SystemClock::instance());

  void set_dev_mode(bool dev) { dev_mode_.store(dev); }
  bool dev_mode() const { return dev_mode_.load(); }

 private:
  mutable std::mutex user_mutex_;
  std::optional<TelemetryUser> user_;
  std::mutex ready_mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::atomic<bool> dev_mode_{false};
};

// The process-wide identity.
TelemetryIdentity& telemetry_identity();

void store_telemetry_user(std::optional<TelemetryUser> user);
bool wait_for_telemetry_user(std::chrono::nanoseconds timeout);
void set_telemetry_dev_mode(bool dev);
bool telemetry_dev_mode();

inline constexpr std::string_view kEnvironmentProduction = "production";
inline constexpr std::string_view kEnvironmentStaging = "staging";

}  // namespace zorvi::diag
