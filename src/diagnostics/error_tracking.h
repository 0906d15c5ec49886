#pragma once
// The process-wide error-tracking client: started once at the very beginning of start-up and
// used by any thread through the free functions below. Without a usable DSN no client is bound
// and events go nowhere.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/error_event.h"
#include "diagnostics/error_tracking_client.h"

namespace zorvi::diag {

// Keeps the bound client alive; when it goes, pending events get their 2 s and the client is
// unbound.
class ErrorTrackingGuard {
 public:
  ErrorTrackingGuard() = default;
  explicit ErrorTrackingGuard(std::shared_ptr<ErrorTrackingClient> client) : client_(std::move(client)) {}
  ErrorTrackingGuard(ErrorTrackingGuard&&) noexcept = default;
  ErrorTrackingGuard& operator=(ErrorTrackingGuard&&) noexcept;
  ~ErrorTrackingGuard();

  bool active() const { return client_ != nullptr; }

 private:
  void release();
  std::shared_ptr<ErrorTrackingClient> client_;
};

// The client's settings for `dsn`: release, environment, the before-send hook.
ErrorTrackingOptions error_tracking_options(Dsn dsn);

// Starts the client with the built-in DSN and binds it. With no usable DSN nothing is bound.
[[nodiscard]] ErrorTrackingGuard init_error_tracking();
// The same with a given DSN text.
[[nodiscard]] ErrorTrackingGuard init_error_tracking(std::string_view dsn);

// Binds `client` as the process-wide client (nothing unbinds); returns the guard that owns it.
[[nodiscard]] ErrorTrackingGuard bind_error_tracking(std::shared_ptr<ErrorTrackingClient> client);
std::shared_ptr<ErrorTrackingClient> bound_error_tracking_client();
bool error_tracking_bound();

// Through the bound client; with none the event goes nowhere and the identifier is empty.
std::string capture_event(Event event);
std::string capture_message(std::string_view message, EventLevel level);
void add_breadcrumb(Breadcrumb breadcrumb);
// True when no client is bound.
bool flush_error_tracking(std::chrono::milliseconds timeout);

}  // namespace zorvi::diag
