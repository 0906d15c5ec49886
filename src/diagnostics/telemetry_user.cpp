/*
 * Keeps the announced user and a one-way ready flag, each under its own mutex. Storing sets the
 * user first and then wakes the threads waiting for the flag. The free functions forward to one
 * shared instance.
 */
#include "diagnostics/telemetry_user.h"

#include "diagnostics/crash_capture.h"

namespace zorvi::diag {

void TelemetryIdentity::store(std::optional<TelemetryUser> user) {
  // Noted before the move below empties the parameter's contents.
  const bool announced = user.has_value();
  {
    std::lock_guard lock(user_mutex_);
    user_ = std::move(user);
  }
  // The user is already in place when a waiter wakes. Storing an empty user clears the identity
  // but leaves ready_ as it was.
  if (announced) {
    std::lock_guard lock(ready_mutex_);
    ready_ = true;
    ready_changed_.notify_all();
  }
}

std::optional<TelemetryUser> TelemetryIdentity::current() const {
  std::lock_guard lock(user_mutex_);
  return user_;
}

bool TelemetryIdentity::wait(std::chrono::nanoseconds timeout, base::Clock& clock) {
  std::unique_lock lock(ready_mutex_);
  return clock.wait_for(lock, ready_changed_, timeout, [this] { return ready_; });
}

TelemetryIdentity& telemetry_identity() {
  // Never destroyed: background threads read it until the process ends.
  static TelemetryIdentity* identity = new TelemetryIdentity;
  return *identity;
}

void store_telemetry_user(std::optional<TelemetryUser> user) {
  // Comes before the store, which moves the user away.
  set_crash_user(user ? std::optional<std::string_view>(user->userId) : std::nullopt);
  telemetry_identity().store(std::move(user));
}

bool wait_for_telemetry_user(std::chrono::nanoseconds timeout) { return telemetry_identity().wait(timeout); }

void set_telemetry_dev_mode(bool dev) { telemetry_identity().set_dev_mode(dev); }

bool telemetry_dev_mode() { return telemetry_identity().dev_mode(); }

}  // namespace zorvi::diag
