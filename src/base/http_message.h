#pragma once
// HTTP messages as the client sends and receives them: headers, requests, answers and failures.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvi::base {

// Header list in arrival order; names compare ignoring ASCII case.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries);

  void add(std::string name, std::string value);  // keeps earlier values of the same name
  void set(std::string name, std::string value);  // replaces every value of that name
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // first value
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

struct HttpRequest {
  // Fills up to `capacity` bytes of `buffer` and returns how many (0 at the end of the body);
  // nullopt abandons the request.
  using BodySource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

  std::string method = "GET";
  std::string url;  // absolute http(s) URL, or a path beginning with "/" joined to the base
  HttpHeaders headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's for this request
  // Instead of `body`: a body read piece by piece while it is sent (a file upload), announced
  // with Content-Length `body_source_size`. It cannot be replayed, so a redirect that must resend
  // it fails.
  BodySource body_source;
  std::uint64_t body_source_size = 0;
  // Headers libcurl adds on its own (such as Accept) that this request goes without.
  std::vector<std::string> omit_headers;
  // A `body_source` may answer kBodyPending when nothing is ready yet (a file piece still being
  // read on the blocking pool): the awaited transfer then waits, holding no thread, until the
  // source calls the wake function handed to `on_body_wake` before the transfer starts (from any
  // thread). The blocking client abandons a request whose source is pending.
  static constexpr std::size_t kBodyPending = static_cast<std::size_t>(-1);
  std::function<void(std::function<void()> wake)> on_body_wake;
  // The answer's body the same way: while `receive_held` answers true (the chunk before is still
  // being written on the blocking pool), the awaited transfer pauses before the next chunk instead
  // of delivering it, until the wake function handed to `on_receive_wake` is called. Needs both.
  std::function<bool()> receive_held;
  std::function<void(std::function<void()> wake)> on_receive_wake;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);
  static HttpRequest put(std::string url);
  static HttpRequest del(std::string url);

  HttpRequest& header(std::string name, std::string value);
  HttpRequest& bearer(std::string_view token);  // Authorization: Bearer <token>
  HttpRequest& json_body(const Json& value);    // compact JSON, Content-Type application/json
  HttpRequest& json_body(const OrderedJson& value);
  // application/x-www-form-urlencoded, pairs in the given order.
  HttpRequest& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // reason phrase as sent; empty when the answer carried none (HTTP/2)
  HttpHeaders headers;  // of the final answer when redirects were followed
  std::string body;
  std::string url;  // the address that answered
};

struct HttpResponseHead {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string url;
};

struct HttpStreamResult {
  HttpResponseHead head;
  bool stopped = false;  // a callback asked to stop; the connection was dropped
};

enum class HttpErrorKind {
  Builder,   // the request could not be formed: bad URL, scheme, header
  Connect,   // no connection: refused, unresolved host, TLS handshake or certificate
  Timeout,   // a time limit ran out (connecting, waiting or reading)
  Redirect,  // a redirect could not be followed
  Other,     // anything else: connection dropped, protocol error
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // "<kind text>: <detail>", one line, never the URL's query
  std::string url;      // the request's address as parsed (or as given, for a Builder error)
  bool head_received = false;  // the final answer's status and headers had arrived
  bool redirect_not_https = false;  // a redirect elsewhere than https was refused unsent
};

std::string_view http_error_kind_text(HttpErrorKind kind);  // "connect failure", "timeout", ...

// Standard reason phrase of a status code ("Not Found"); empty for codes without one.
std::string_view canonical_reason_phrase(int status);

}  // namespace zorvi::base
