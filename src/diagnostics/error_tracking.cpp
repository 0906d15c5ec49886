/*
 * Holds the one client that the whole process reports through. init_error_tracking parses the DSN,
 * starts a client and binds it; the returned guard unbinds and closes that client when it goes.
 * The free functions copy the bound pointer under g_bound_mutex and use the client after
 * unlocking, so it stays alive through a call even if its guard goes meanwhile.
 */
#include "diagnostics/error_tracking.h"

#include <cstdio>
#include <mutex>

#include "base/strcat.h"
#include "diagnostics/before_send.h"
#include "diagnostics/error_tracking_settings.h"
#include "diagnostics/telemetry_user.h"

namespace zorvi::diag {
namespace {

constexpr std::string_view kErrorTrackingPrefix = "[error-tracking] ";

std::mutex g_bound_mutex;
std::shared_ptr<ErrorTrackingClient> g_bound;

}  // namespace

// In `guard = bind_error_tracking(next)` the new client is bound before the old one is released
// here. That works because release() leaves the binding alone when it no longer points to its own
// client.
ErrorTrackingGuard& ErrorTrackingGuard::operator=(ErrorTrackingGuard&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

ErrorTrackingGuard::~ErrorTrackingGuard() { release(); }

void ErrorTrackingGuard::release() {
  if (!client_) return;
  {
    std::lock_guard lock(g_bound_mutex);
    if (g_bound == client_) g_bound.reset();
  }
  // Closing can wait as long as shutdown_timeout, so it runs after the lock is dropped; otherwise
  // captures on other threads would block for that time.
  client_->close(client_->options().shutdown_timeout);
  client_.reset();
}

ErrorTrackingOptions error_tracking_options(Dsn dsn) {
  ErrorTrackingOptions options;
  options.dsn = std::move(dsn);
  options.release = std::string(kAppRelease);
  options.environment = std::string(telemetry_dev_mode() ? kEnvironmentStaging : kEnvironmentProduction);
  options.before_send = [](Event event) { return before_send_event(std::move(event)); };
  return options;
}

ErrorTrackingGuard init_error_tracking() { return init_error_tracking(kErrorTrackingDsn); }

// Empty text leaves error tracking off silently, while text that does not parse also gives the
// reason on stderr. The returned guard is inactive in both cases.
ErrorTrackingGuard init_error_tracking(std::string_view dsn_text) {
  if (dsn_text.empty()) return {};
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) {
    std::fputs(base::cat(kErrorTrackingPrefix, "error tracking is off: ", dsn.error(), '\n').c_str(), stderr);
    return {};
  }
  auto client = ErrorTrackingClient::start(error_tracking_options(std::move(*dsn)));
  if (!client) return {};
  return bind_error_tracking(std::move(client));
}

ErrorTrackingGuard bind_error_tracking(std::shared_ptr<ErrorTrackingClient> client) {
  {
    std::lock_guard lock(g_bound_mutex);
    g_bound = client;
  }
  return ErrorTrackingGuard(std::move(client));
}

std::shared_ptr<ErrorTrackingClient> bound_error_tracking_client() {
  std::lock_guard lock(g_bound_mutex);
  return g_bound;
}

bool error_tracking_bound() { return bound_error_tracking_client() != nullptr; }

std::string capture_event(Event event) {
  auto client = bound_error_tracking_client();
  return client ? client->capture_event(std::move(event)) : std::string();
}

std::string capture_message(std::string_view message, EventLevel level) {
  auto client = bound_error_tracking_client();
  return client ? client->capture_message(message, level) : std::string();
}

void add_breadcrumb(Breadcrumb breadcrumb) {
  if (auto client = bound_error_tracking_client()) client->add_breadcrumb(std::move(breadcrumb));
}

bool flush_error_tracking(std::chrono::milliseconds timeout) {
  auto client = bound_error_tracking_client();
  return client ? client->flush(timeout) : true;
}

}  // namespace zorvi::diag
