#pragma once
// Our client of the error-tracking service: events are completed and passed through the
// before-send hook on the capturing thread, then one sender thread delivers them in order.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/time.h"
#include "diagnostics/dsn.h"
#include "diagnostics/error_event.h"

namespace zorvi::diag {

inline constexpr std::string_view kErrorTrackingClientName = "zorvi-desktop";
inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::size_t kMaxQueuedEvents = 100;
inline constexpr std::chrono::milliseconds kShutdownTimeout{2000};

struct ErrorTrackingOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  bool attach_stacktrace = true;
  std::size_t max_breadcrumbs = kMaxBreadcrumbs;
  std::function<Event(Event)> before_send;
  std::chrono::milliseconds shutdown_timeout = kShutdownTimeout;
  std::shared_ptr<const base::HttpClient> http;  // one with the client's time limits when null
  base::Clock* clock = nullptr;                  // the system clock when null
};

class ErrorTrackingClient {
 public:
  // Starts the sender thread; nothing when it cannot be started.
  static std::shared_ptr<ErrorTrackingClient> start(ErrorTrackingOptions options);
  ~ErrorTrackingClient();
  ErrorTrackingClient(const ErrorTrackingClient&) = delete;
  ErrorTrackingClient& operator=(const ErrorTrackingClient&) = delete;

  // Fills what the event lacks, runs the hook and queues it; returns its identifier.
  std::string capture_event(Event event);
  std::string capture_message(std::string_view message, EventLevel level);
  void add_breadcrumb(Breadcrumb breadcrumb);

  // True when every event queued so far was delivered within `timeout` and none failed since
  // the previous flush.
  bool flush(std::chrono::milliseconds timeout);
  // Delivers what it can within `timeout`, then stops the sender; later events are dropped.
  void close(std::chrono::milliseconds timeout);

  const ErrorTrackingOptions& options() const { return options_; }

  struct Transport;

 private:
  explicit ErrorTrackingClient(ErrorTrackingOptions options);
  std::string envelope(const Event& event) const;

  ErrorTrackingOptions options_;
  std::shared_ptr<Transport> transport_;
  std::mutex breadcrumbs_mutex_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace zorvi::diag
