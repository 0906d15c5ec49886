#include "platform/desktop/ipc_scheme.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/desktop/desktop_application.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/ipc_message.h"
#include "platform/desktop/main_thread_queue.h"

namespace zorvi::platform::desktop {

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
    auto encoded = std::make_shared<EncodedReply>(encode_reply(reply));
    finish([encoded](WebKitURISchemeRequest* r) {
      respond(r, encoded->status, encoded->content_type, bytes_of(std::move(encoded->body)), true);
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

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request, DesktopApp& app) {
  auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return fail(request, "the request came from no window of this application");

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) return respond(request, 204, "text/plain", bytes_of(std::string()), true);
  if (!method || std::strcmp(method, "POST") != 0) return fail(request, "commands are sent with POST");

  Headers headers;
  std::optional<std::string> key, origin;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&it, soup);
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // The key authenticates the transport; commands never see it.
      if (g_ascii_strcasecmp(name, kInvokeKeyHeader.data()) == 0) key = value;
      else headers.add(name, value);
      if (g_ascii_strcasecmp(name, "Origin") == 0) origin = value;
    }
  }
  // Messages without the key get no reply at all.
  if (!key || !same_secret(*key, app.channel().invoke_key())) return fail(request, "the message was dropped");

  auto pending = std::make_shared<PendingCall>(request, app.queue());
  auto name = command_name_from_path(webkit_uri_scheme_request_get_path(request));
  if (!name) return pending->answer(Reply{false, Json("the message names no command")});

  std::vector<std::uint8_t> bytes;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t buffer[16384];
    for (;;) {
      GError* error = nullptr;
      gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
      if (n < 0) {
        g_error_free(error);
        g_object_unref(stream);
        return pending->answer(Reply{false, Json("the command's body could not be read")});
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    g_object_unref(stream);
  }
  auto body = read_call_body(headers.get("Content-Type"), bytes);
  if (!body) return pending->answer(Reply{false, Json(body.error())});

  const char* view_uri = webkit_web_view_get_uri(window->web_view());
  IncomingCall call;
  call.invoke_key = std::move(*key);
  call.name = std::move(*name);
  call.body = std::move(*body);
  call.headers = std::move(headers);
  call.caller.window_label = window->label();
  call.caller.webview_label = window->label();
  call.caller.url = calling_page(view_uri ? view_uri : "", origin);
  app.channel().handle(std::move(call), [pending](Reply reply) { pending->answer(std::move(reply)); });
}

}  // namespace zorvi::platform::desktop
