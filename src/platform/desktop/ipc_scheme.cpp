#include "platform/desktop/ipc_scheme.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/desktop/desktop_application.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/ipc_message.h"
#include "platform/desktop/main_thread_queue.h"

namespace zorvi::platform::desktop {

namespace {
constexpr std::string_view kBodyUnreadable = "the command's body could not be read";
}  // namespace

void respond(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, GBytes* body,
             bool cors) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (cors) {
    // The page reads the reply across schemes (zorvi-app to zorvi-ipc), and needs its type.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    owned);
}

GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

std::expected<std::vector<std::uint8_t>, std::string> read_body(GInputStream* stream,
                                                                std::optional<std::size_t> length) {
  // A stated length sizes the buffer exactly; a huge one is only trusted as far as the body goes.
  constexpr std::size_t kUnknownLength = 64 * 1024;
  constexpr std::size_t kLargestPresize = 256 * 1024 * 1024;
  // Room is reserved up front but only filled (and zeroed) as the body comes.
  constexpr std::size_t kStep = 1024 * 1024;
  std::vector<std::uint8_t> out;
  if (!stream) return out;
  out.reserve(length ? std::min(*length, kLargestPresize) : kUnknownLength);
  out.resize(std::min(out.capacity(), kStep));
  std::size_t filled = 0;
  auto read = [stream](std::uint8_t* into, std::size_t size, std::size_t& got) {
    gsize n = 0;
    GError* error = nullptr;
    bool ok = g_input_stream_read_all(stream, into, size, &n, nullptr, &error);
    if (error) g_error_free(error);
    got = n;
    return ok;
  };
  for (;;) {
    std::size_t got = 0;
    if (filled < out.size()) {
      if (!read(out.data() + filled, out.size() - filled, got)) return std::unexpected(std::string(kBodyUnreadable));
      filled += got;
      if (filled < out.size()) break;  // short only at the end
      if (out.size() < out.capacity()) out.resize(std::min(out.capacity(), out.size() + kStep));
      continue;
    }
    // Full: the body may end right here, so look before growing the buffer.
    std::uint8_t probe[4096];
    if (!read(probe, sizeof probe, got)) return std::unexpected(std::string(kBodyUnreadable));
    if (got == 0) break;
    out.resize(std::max(out.size() * 2, out.size() + got));
    std::memcpy(out.data() + filled, probe, got);
    filled += got;
    if (got < sizeof probe) break;
  }
  out.resize(filled);
  return out;
}

IpcBodyReader::IpcBodyReader() {
  // One thread: bodies are read in the order their calls came.
  pool_ = g_thread_pool_new(&IpcBodyReader::work, nullptr, 1, FALSE, nullptr);
}

IpcBodyReader::~IpcBodyReader() {
  // Reads not yet begun are dropped; one in progress is waited for, since its call's clean-up
  // still posts to the application's queue, which goes right after this reader.
  if (pool_) g_thread_pool_free(pool_, TRUE, TRUE);
}

bool IpcBodyReader::run(std::function<void()> job) {
  if (!pool_) return false;
  auto* owned = new std::function<void()>(std::move(job));
  if (!g_thread_pool_push(pool_, owned, nullptr)) {
    delete owned;
    return false;
  }
  ++in_flight_;
  return true;
}

void IpcBodyReader::work(gpointer job, gpointer) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(job));
  (*owned)();
}

namespace {

// A transport failure, not a reply: what a page gets for a message the channel dropped.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("zorvi-ipc"), 1, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One command call in flight. The request is answered once: with the reply, or, when every copy
// of the sink is gone without one, with a transport failure.
struct PendingCall {
  PendingCall(WebKitURISchemeRequest* r, MainThreadQueue& q) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), queue(q) {}
  ~PendingCall() {
    if (answered.exchange(true)) return;
    finish([](WebKitURISchemeRequest* r) { fail(r, "the command was dropped"); });
  }
  void answer(Reply reply) {
    if (answered.exchange(true)) return;
    // The reply's bytes move into the response; nothing is copied on the way.
    auto encoded = std::make_shared<EncodedReply>(encode_reply(std::move(reply)));
    finish([encoded](WebKitURISchemeRequest* r) {
      GBytes* body = encoded->raw ? bytes_of(std::move(encoded->bytes)) : bytes_of(std::move(encoded->body));
      respond(r, encoded->status, encoded->content_type, body, true);
    });
  }
  template <class F>
  void finish(F&& f) {
    WebKitURISchemeRequest* r = request;
    if (queue.is_main_thread()) {
      f(r);
      g_object_unref(r);
      return;
    }
    // When the loop has ended the request is left to the process's end.
    queue.post([r, f = std::forward<F>(f)] {
      f(r);
      g_object_unref(r);
    });
  }
  WebKitURISchemeRequest* request;
  MainThreadQueue& queue;
  std::atomic<bool> answered{false};
};

// A call whose body is still to be read: everything but the body is taken on the main thread
// when the request arrives.
struct BodyJob {
  BodyJob() = default;
  BodyJob(const BodyJob&) = delete;
  BodyJob& operator=(const BodyJob&) = delete;
  ~BodyJob() {
    if (stream) g_object_unref(stream);
  }
  // Reads the body to its end into one buffer and parses it there. The stream itself is let go
  // on the main thread (hand_over), where the engine keeps the data behind it.
  void read() {
    auto bytes = read_body(stream, length);
    if (!bytes) body = std::unexpected(bytes.error());
    else body = read_call_body(content_type, std::move(*bytes), &call.repeated_keys);
  }

  GInputStream* stream = nullptr;
  std::optional<std::size_t> length;
  std::optional<std::string> content_type;
  std::expected<CommandBody, std::string> body = std::unexpected(std::string());
  std::shared_ptr<PendingCall> pending;
  IncomingCall call;
};

// Main thread: the call, with its body, goes to the channel.
void hand_over(DesktopApp& app, BodyJob& job) {
  if (job.stream) g_object_unref(std::exchange(job.stream, nullptr));
  auto pending = std::move(job.pending);
  if (!job.body) return pending->answer(Reply{false, OrderedJson(job.body.error())});
  job.call.body = std::move(*job.body);
  app.channel().handle(std::move(job.call), [pending](Reply reply) { pending->answer(std::move(reply)); });
}

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request, DesktopApp& app) {
  auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return fail(request, "the request came from no window of this application");

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) return respond(request, 204, "text/plain", bytes_of(std::string()), true);
  if (!method || std::strcmp(method, "POST") != 0) return fail(request, "commands are sent with POST");

  Headers headers;
  std::optional<std::string> key, origin, stated_length;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&it, soup);
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // The key authenticates the transport; commands never see it.
      if (g_ascii_strcasecmp(name, kInvokeKeyHeader.data()) == 0) key = value;
      else if (g_ascii_strcasecmp(name, kBodyLengthHeader.data()) == 0) stated_length = value;
      else headers.add(name, value);
      if (g_ascii_strcasecmp(name, "Origin") == 0) origin = value;
    }
  }
  // Messages without the key get no reply at all.
  if (!key || !same_secret(*key, app.channel().invoke_key())) return fail(request, "the message was dropped");

  auto pending = std::make_shared<PendingCall>(request, app.queue());
  auto name = command_name_from_path(webkit_uri_scheme_request_get_path(request));
  if (!name) return pending->answer(Reply{false, OrderedJson("the message names no command")});

  auto job = std::make_shared<BodyJob>();
  job->stream = webkit_uri_scheme_request_get_http_body(request);
  job->length = content_length(headers.get("Content-Length"));
  if (!job->length && stated_length) job->length = content_length(*stated_length);
  if (auto type = headers.get("Content-Type")) job->content_type = std::string(*type);
  // The caller is who sent it now, whatever the page does while the body is read.
  const char* view_uri = webkit_web_view_get_uri(window->web_view());
  job->pending = pending;
  job->call.name = std::move(*name);
  job->call.headers = std::move(headers);
  job->call.caller.window_label = window->label();
  job->call.caller.webview_label = window->label();
  job->call.caller.url = calling_page(view_uri ? view_uri : "", origin);

  // A small body with nothing ahead of it is read here at once; anything else waits its turn on
  // the reader's thread, so that the main loop never stalls on a large one.
  constexpr std::size_t kReadHere = 64 * 1024;
  auto& reader = app.ipc_reader();
  if (!reader.busy() && (!job->stream || (job->length && *job->length <= kReadHere))) {
    job->read();
    return hand_over(app, *job);
  }
  std::weak_ptr<App> weak = app.weak_from_this();
  bool queued = reader.run([job, weak] {
    job->read();
    auto owner = weak.lock();
    if (!owner) return;
    auto* desktop = static_cast<DesktopApp*>(owner.get());
    // Dropped unrun once the loop has ended; the call is then left unanswered with the loop.
    (void)desktop->run_on_main_thread([job, desktop] {
      desktop->ipc_reader().finished();
      hand_over(*desktop, *job);
    });
  });
  if (!queued) pending->answer(Reply{false, OrderedJson(std::string(kBodyUnreadable))});
}

}  // namespace zorvi::platform::desktop
