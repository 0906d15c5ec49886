#pragma once
// Internal to the HTTP client: one request's curl easy handle, set up from the request and read
// back into an answer. The blocking client performs it in place; the awaitable client hands it to
// the multi handle (base/http_multi.h).
#include <curl/curl.h>
#include <openssl/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/curl_library.h"
#include "base/http_client.h"

namespace zorvi::base::http_detail {

struct EasyFree {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// What libcurl's callbacks fill in while the answer arrives.
struct Exchange {
  CURL* handle = nullptr;
  bool follow = false;
  bool https_redirects_only = false;
  const HttpClient::ChunkCallback* on_chunk = nullptr;  // null: collect into body
  const HttpClient::HeadCallback* on_head = nullptr;
  const std::function<bool()>* receive_held = nullptr;  // set only where a paused transfer can resume
  std::string body;

  HttpResponseHead head;
  std::vector<std::pair<std::string, std::string>> raw_headers;  // of the head being read
  bool current_head_final = false;  // the head being read (or just read) is the one we answer with
  bool head_complete = false;
  bool head_delivered = false;
  bool stopped = false;
  bool callback_failed = false;
  bool redirect_refused = false;  // the head being read redirects to an address not allowed

  bool deliver_head();
  // Whether the redirect the head just read asks for may be followed.
  bool redirect_allowed() const;
};

struct Upload {
  const HttpRequest::BodySource* source = nullptr;
  bool failed = false;
  bool may_pause = false;  // the source's kBodyPending pauses the upload instead of failing it
};

// One request on one easy handle. The handle points into this object and into the request and
// callbacks it was made with, so all of them stay put until the transfer is done.
class Transfer {
 public:
  Transfer(const HttpClientOptions& options, const HttpClient& client, const HttpRequest& request,
           const HttpClient::ChunkCallback* on_chunk, const HttpClient::HeadCallback* on_head);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Checks the request and sets up the handle; the failure is the request's answer.
  std::optional<HttpError> prepare();
  CURL* easy() const { return handle_.get(); }
  // Reads the outcome once libcurl reported `rc` for the handle.
  std::expected<HttpStreamResult, HttpError> finish(CURLcode rc);
  std::string take_body() { return std::move(exchange_.body); }
  // For a transfer on the multi handle, which can resume a paused upload.
  void allow_body_pause() { upload_.may_pause = true; }
  // The same for the answer's body: the request's receive_held may pause the download.
  void allow_receive_pause() {
    if (request_.receive_held) exchange_.receive_held = &request_.receive_held;
  }

 private:
  const HttpClientOptions& options_;
  const HttpClient& client_;
  const HttpRequest& request_;
  Exchange exchange_;
  Upload upload_;
  std::string url_;
  std::unique_ptr<CURL, EasyFree> handle_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// "<kind text>: <detail>", as every failure reads.
HttpError make_error(HttpErrorKind kind, std::string detail, std::string url, bool head_received = false);

// Once per process, before the first transfer: libcurl's global set-up (and, in builds with test
// hooks, reading them).
void global_init();

// The roots every TLS connection of the process trusts, read once: the system's (and, in builds
// with test hooks, ZORVI_TEST_CA_FILE's). Null when they could not be set up.
X509_STORE* shared_trust_store();

}  // namespace zorvi::base::http_detail
