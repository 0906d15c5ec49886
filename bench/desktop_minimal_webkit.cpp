// The smallest WebKitGTK program that shows the front end: one window, one webview, the same
// embedded asset bytes served under the same scheme. The desktop benchmarks measure the client
// against it. Not a Google Benchmark binary: the benchmarks start it as a program.
//
//   bench_desktop_minimal_webkit [width height]
// ZORVI_DESKTOP_TEST_SCRIPT names a script run at the end of every page load; it reports
// through the "zorviTest" message handler, printed as "[desktop-test] main <json>" lines; the
// messages "mark" and "marks" time things with this process's clock, as the client's do.
// The "zorvi-echo" scheme answers a POST with its own body, read the plainest way: the bare
// engine's cost of carrying a command body there and back.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/frontend.h"
#include "context/asset_request.h"

namespace {

// Shows the embedded front end in one web view whose requests are answered by callbacks on the GTK
// main loop. Page loads go to serve, which looks them up in an asset table built on the first
// request; bodies posted to the echo scheme are read into memory by echo and sent back through
// answer. A script named by the environment is injected into the page, and on_report prints its
// messages for the launching benchmark to read. The schemes and the script have to be in place
// before the first load, at the end of main.
const zorvi::context::AssetTable& table() {
  static const zorvi::context::AssetTable assets = zorvi::assets::frontend();
  return assets;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto served = zorvi::context::resolve_asset_request(table(), webkit_uri_scheme_request_get_uri(request),
                                                      "zorvi-app://localhost");
  // Each request is finished once, either with this error or with the stream below.
  if (!served) {
    GError* error = g_error_new_literal(g_quark_from_static_string("minimal"), 1, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the body moves to the heap. The
  // free function gets the vector itself, not its data pointer, and deletes it when the last
  // reference to the bytes goes.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   served->mime_type.c_str());
  // Drops only the local references; the request holds the stream and the stream holds the bytes.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Takes over the caller's reference to bytes and releases it at the end, so callers pass a fresh
// one and don't touch it again.
void answer(WebKitURISchemeRequest* request, unsigned status, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void echo(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The probe's content types make the browser engine ask permission with OPTIONS first; that gets
  // an empty 204 and no echo.
  if (method && std::strcmp(method, "OPTIONS") == 0) return answer(request, 204, g_bytes_new(nullptr, 0));
  auto* body = new std::vector<std::uint8_t>();
  // A request without a body skips the reading and is answered with 200 and zero bytes.
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    std::size_t filled = 0;
    for (;;) {
      // Grows by 1 MiB a round. The read returns short only at the end of the stream, which ends
      // the loop: 64 bytes take one round, while exactly 8 MiB takes eight full rounds and a ninth
      // that reads nothing.
      body->resize(filled + (1 << 20));
      gsize n = 0;
      if (!g_input_stream_read_all(stream, body->data() + filled, body->size() - filled, &n, nullptr, nullptr)) break;
      filled += n;
      if (filled < body->size()) break;
    }
    // Cuts the unused part of the last block; otherwise the reply would be longer than the request
    // and the probe's length check would fail.
    body->resize(filled);
    g_object_unref(stream);
  }
  answer(request, 200, g_bytes_new_with_free_func(body->data(), body->size(),
                                                  [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                  body));
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    // Kept between calls, since each mark arrives as its own message. Printing empties it, so a
    // later batch starts afresh.
    static std::vector<gint64> marks;
    char* text = jsc_value_to_string(value);
    bool mark = std::strcmp(text, "mark") == 0, print = std::strcmp(text, "marks") == 0;
    g_free(text);
    if (mark) {
      // Microseconds on this process's clock. N calls need N + 1 marks, as the reader takes the
      // gaps between neighbours: 401 marks give 400 round trips.
      marks.push_back(g_get_monotonic_time());
      return;
    }
    if (print) {
      std::string line = "[desktop-test] main marks";
      for (auto m : marks) line += " " + std::to_string(m);
      marks.clear();
      std::printf("%s\n", line.c_str());
      // Stdout is block-buffered when it is not a terminal, so without the flush a launcher
      // waiting for this line might not see it.
      std::fflush(stdout);
      return;
    }
  }
  // Indent 0 keeps the JSON compact and on one line, so { done: true } prints as {"done":true},
  // the text the launcher searches for. A value with no JSON form gives null.
  char* json = jsc_value_to_json(value, 0);
  std::printf("[desktop-test] main %s\n", json ? json : "null");
  std::fflush(stdout);
  g_free(json);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The size is taken only when both numbers are given; a lone width is ignored. gtk_init has
  // already removed GTK's own options from argv.
  int width = argc >= 3 ? std::atoi(argv[1]) : 1460;
  int height = argc >= 3 ? std::atoi(argv[2]) : 800;

  // An ephemeral context keeps no website data on disk, so no start profits from an earlier one.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "zorvi-app", serve, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "zorvi-echo", echo, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"zorvi-app", "zorvi-echo"}) webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  // Needed besides the reply headers for the page to fetch from this scheme across origins.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zorvi-echo");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const char* path = std::getenv("ZORVI_DESKTOP_TEST_SCRIPT")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    WebKitUserScript* script = webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no early message is lost. The signal's
    // detail has to match the registered name.
    g_signal_connect(content, "script-message-received::zorviTest", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "zorviTest");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Both properties can be set only at construction, so they are passed here and not assigned
  // later.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zorvi-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
