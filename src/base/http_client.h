#pragma once
// HTTP client on libcurl (TLS through its OpenSSL build). One easy handle per request, so one
// client may be shared by any number of threads. The awaitable forms run on one curl multi handle
// driven by the runtime's io_context, so a waiting coroutine holds no thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_message.h"

namespace zorvi::base {

class Url;

// An https address; in a build with test hooks also plain http to 127.0.0.1, for local fakes
// without TLS.
bool is_https_address(const Url& url);

struct HttpClientOptions {
  std::string base_url;                         // prefix for request urls that begin with "/"
  std::chrono::milliseconds timeout{0};         // whole exchange, body included; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  bool follow_redirects = true;                 // up to 10, http and https only
  // Redirects lead only to addresses is_https_address takes; another is refused before it is
  // requested, as a Redirect failure with `redirect_not_https` set.
  bool https_redirects_only = false;
  std::string user_agent;                       // empty: no User-Agent header
  HttpHeaders default_headers;                  // a request header of the same name replaces them
  // No byte moved either way for this long ends the exchange as a Timeout; 0: no such limit.
  std::chrono::seconds inactivity_limit{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // on_head runs once, when the final answer's head is in; on_chunk for each piece of body as it
  // arrives. Either returning false stops the exchange (result.stopped).
  using HeadCallback = std::function<bool(const HttpResponseHead&)>;
  using ChunkCallback = std::function<bool(std::string_view chunk)>;
  std::expected<HttpStreamResult, HttpError> send_streamed(const HttpRequest& request,
                                                           const ChunkCallback& on_chunk,
                                                           const HeadCallback& on_head = {}) const;

  // The same exchanges as awaitables: the coroutine is suspended, holding no thread, until the
  // answer is in. The callbacks run on the transfer strand, one at a time, and must not block.
  // When the awaiting coroutine's cancellation slot fires, the transfer is dropped at once and
  // the co_await throws boost::system::system_error(boost::asio::error::operation_aborted).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> async_send(HttpRequest request) const;
  boost::asio::awaitable<std::expected<HttpStreamResult, HttpError>> async_send_streamed(
      HttpRequest request, ChunkCallback on_chunk, HeadCallback on_head = {}) const;

  // The absolute address a request goes to, as parsed, without its fragment.
  std::expected<std::string, HttpError> resolve_url(std::string_view url) const;

 private:
  HttpClientOptions options_;
};

}  // namespace zorvi::base
