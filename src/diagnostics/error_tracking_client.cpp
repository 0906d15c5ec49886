/*
 * Completes events, wraps them in envelopes and delivers them over HTTP. capture_event does its
 * work on the calling thread and puts the finished body into the queue of Transport; a detached
 * sender thread takes the bodies out in order and posts them one at a time. The mutex in Transport
 * guards the queue, the two flags and the failure count. flush and close wait for the same idle
 * state, and after close the queue accepts nothing more.
 */
#include "diagnostics/error_tracking_client.h"

#include <pthread.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/signal_stack.h"
#include "base/strcat.h"
#include "diagnostics/stack_capture.h"

namespace zorvi::diag {

namespace {

// Linux allows 15 characters in a thread name; with a longer one pthread_setname_np fails and the
// name is not set.
constexpr std::string_view kSenderThreadName = "error-tracking";
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";

// A UUID has 36 characters, 4 of them hyphens; without those the 32 hexadecimal digits of an event
// identifier remain.
std::string new_event_id() {
  std::string id = base::uuid_v4();
  std::erase(id, '-');
  return id;
}

base::Json system_contexts() {
  base::Json contexts = base::Json::object();
  struct utsname names {};
  if (::uname(&names) == 0) {
    contexts["os"] = base::Json{{"name", names.sysname}, {"kernel_version", names.release}};
    contexts["device"] = base::Json{{"arch", names.machine}};
  }
  contexts["runtime"] = base::Json{{"name", "g++"}, {"version", __VERSION__}};
  return contexts;
}

}  // namespace

// Shared by the client and the sender thread. By default a request may take 30 seconds while
// closing waits only 2, so a delivery can outlast the client and still needs this state.
struct ErrorTrackingClient::Transport {
  std::shared_ptr<const base::HttpClient> http;
  std::string url;
  std::string auth;

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::string> queue;
  // A body being delivered has already left the queue, so an empty queue alone does not mean idle.
  bool sending = false;
  bool closing = false;
  std::uint64_t failures = 0;  // since the last flush

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return closing || !queue.empty(); });
      // The wait ended with nothing queued, so the transport is closing.
      if (queue.empty()) break;
      std::string body = std::move(queue.front());
      queue.pop_front();
      sending = true;
      lock.unlock();
      bool delivered = deliver(body);
      lock.lock();
      sending = false;
      // There is no second attempt: the body is gone and only this count tells flush about it.
      if (!delivered) ++failures;
      idle.notify_all();
    }
    idle.notify_all();
  }

  bool deliver(const std::string& body) const {
    base::HttpRequest request = base::HttpRequest::post(url);
    request.header("Content-Type", std::string(kEnvelopeContentType));
    request.header("X-Sentry-Auth", auth);
    request.body = body;
    auto response = http->send(request);
    return response && response->status >= 200 && response->status < 300;
  }

  // Waits in real time; the sender's progress is real network work.
  bool wait_idle(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    return idle.wait_for(lock, timeout, [&] { return queue.empty() && !sending; });
  }
};

ErrorTrackingClient::ErrorTrackingClient(ErrorTrackingOptions options)
    : options_(std::move(options)), transport_(std::make_shared<Transport>()) {
  if (!options_.http) {
    base::HttpClientOptions http;
    http.timeout = kRequestTimeout;
    http.connect_timeout = kConnectTimeout;
    // With redirects off, a 3xx reply reaches deliver as it is and counts as a failure.
    http.follow_redirects = false;
    http.user_agent = base::cat(kErrorTrackingClientName, '/', options_.release);
    options_.http = std::make_shared<base::HttpClient>(std::move(http));
  }
  transport_->http = options_.http;
  transport_->url = options_.dsn.envelope_url();
  transport_->auth = options_.dsn.auth_header(base::cat(kErrorTrackingClientName, '/', options_.release));
}

std::shared_ptr<ErrorTrackingClient> ErrorTrackingClient::start(ErrorTrackingOptions options) {
  std::shared_ptr<ErrorTrackingClient> client(new ErrorTrackingClient(std::move(options)));
  try {
    // The thread holds the transport and not the client; a reference to the client would keep it
    // alive, and its destructor, which closes the transport, would never run.
    std::thread sender([transport = client->transport_] {
      pthread_setname_np(pthread_self(), std::string(kSenderThreadName).c_str());
      base::ensure_signal_stack();
      transport->run();
    });
    sender.detach();
  } catch (...) {
    return nullptr;
  }
  return client;
}

ErrorTrackingClient::~ErrorTrackingClient() { close(options_.shutdown_timeout); }

void ErrorTrackingClient::add_breadcrumb(Breadcrumb breadcrumb) {
  if (options_.max_breadcrumbs == 0) return;
  std::lock_guard lock(breadcrumbs_mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string ErrorTrackingClient::capture_message(std::string_view message, EventLevel level) {
  Event event;
  event.level = level;
  event.message = std::string(message);
  return capture_event(std::move(event));
}

std::string ErrorTrackingClient::capture_event(Event event) {
  base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock::instance();
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (!event.timestamp) event.timestamp = clock.now();
  if (!event.release && !options_.release.empty()) event.release = options_.release;
  if (!event.environment && !options_.environment.empty()) event.environment = options_.environment;
  {
    std::lock_guard lock(breadcrumbs_mutex_);
    event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
  }
  if (options_.attach_stacktrace && !event.has_stacktrace()) {
    event.threads.push_back(ThreadInfo{base::cat(static_cast<unsigned long long>(::pthread_self())),
                                       std::nullopt, true, capture_current_stack()});
  }
  // Built on first use and never freed, so a thread that captures during process exit can still
  // read it. A context the event already has wins over the one of the same name here.
  static const base::Json* contexts = new base::Json(system_contexts());
  for (const auto& [name, value] : contexts->items()) {
    if (!event.contexts.contains(name)) event.contexts[name] = value;
  }

  const std::string id = event.event_id;
  if (options_.sample_rate < 1.0) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The draw lies in [0, 1): with a rate of 0.25 a draw of 0.2 is kept and 0.3 dropped, and a
    // rate of 0 drops everything. The caller gets the identifier either way.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options_.sample_rate) return id;
  }
  if (options_.before_send) event = options_.before_send(std::move(event));

  std::string body = envelope(event);
  {
    std::lock_guard lock(transport_->mutex);
    if (transport_->closing || transport_->queue.size() >= kMaxQueuedEvents) {
      // An event refused here counts as a failure, so the next flush that completes returns false.
      ++transport_->failures;
      return id;
    }
    transport_->queue.push_back(std::move(body));
  }
  transport_->work.notify_one();
  return id;
}

std::string ErrorTrackingClient::envelope(const Event& event) const {
  base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock::instance();
  std::string payload = base::to_compact(event_to_json(event));
  base::Json header{{"event_id", event.event_id},
                    {"dsn", options_.dsn.text()},
                    {"sent_at", base::format_rfc3339(clock.now(), base::FractionDigits::Millis, true)}};
  // `length` counts the bytes of the payload without the newline that follows it.
  base::Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return base::cat(base::to_compact(header), '\n', base::to_compact(item), '\n', payload, '\n');
}

bool ErrorTrackingClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(transport_->mutex);
  // A timeout leaves the failure count for the next flush; a flush that completes resets it, even
  // when it returns false.
  if (!transport_->wait_idle(lock, timeout)) return false;
  bool delivered = transport_->failures == 0;
  transport_->failures = 0;
  return delivered;
}

void ErrorTrackingClient::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(transport_->mutex);
  // The guard closes the client and the destructor closes it again; the second call ends here.
  if (transport_->closing) return;
  transport_->wait_idle(lock, timeout);
  // What is still queued now is given up; a delivery in progress ends on its own time limit.
  transport_->closing = true;
  transport_->queue.clear();
  lock.unlock();
  // Wakes the sender from its wait so that it sees `closing` and its thread can end.
  transport_->work.notify_all();
}

}  // namespace zorvi::diag
