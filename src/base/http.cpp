/*
 * Sends HTTP requests through libcurl, one blocking transfer per call, and returns the whole
 * answer or feeds it to callbacks. Requests and headers are plain data; URL, method and header
 * checks wait until perform() runs. It sets up an easy handle whose header and body callbacks
 * share one Exchange: the header side decides which head is the real answer, and the body side
 * then collects or forwards bytes. Afterwards the flags left by the callbacks are read before
 * curl's own result code, because a caller's stop and a failed callback look alike to curl. A
 * status such as 404 is a result, not an HttpError.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/strcat.h"
#include "base/url.h"
#include "base/url_encoding.h"

namespace zorvi::base {
namespace {

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), while bytes above 127 pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The characters HTTP allows in a token. Space, colon and control characters are absent, so a name
// or method that passes cannot end early or run into the next part of its line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is not a token, so an empty method or header name is refused by perform().
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A value with CR, LF or NUL would let a caller's text start a header of its own.
bool is_safe_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Also drops CR and LF at the end, but not at the front. The result is a view into the caller's
// buffer, and a blank input gives an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// curl_global_init has to finish before other threads use libcurl, so the first client built runs
// it and clients built at the same moment wait in call_once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// 300 and 304 are missing on purpose: they are answers for the caller, not hops. The set matters
// because on_header_line uses it to predict whether curl will move on to another address.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer, reached from the C callbacks through their user pointer. It belongs to
// send() or send_streamed() and must stay at the same address until perform() returns.
struct Exchange {
  // Borrowed from perform(), which frees it on return, so deliver_head() may only run while
  // perform() is active.
  CURL* handle = nullptr;
  bool follow = false;
  const HttpClient::ChunkCallback* on_chunk = nullptr;  // null: collect into body
  const HttpClient::HeadCallback* on_head = nullptr;
  std::string body;

  HttpResponseHead head;
  // Fields wait here until the blank line that ends the head, so a folded line can still extend
  // the last value before it is moved into head.headers.
  std::vector<std::pair<std::string, std::string>> raw_headers;  // of the head being read
  bool current_head_final = false;  // the head being read (or just read) is the one we answer with
  // Read together with current_head_final to tell an error's receiver whether the real answer had
  // already begun when the transfer broke.
  bool head_complete = false;
  bool head_delivered = false;
  // Set when a callback asks to end the transfer. It tells a wanted stop from a genuine write
  // error, since curl reports CURLE_WRITE_ERROR for both.
  bool stopped = false;
  // Set together with `stopped` when a callback throws, so it has to be checked first or the
  // failure would pass for a wanted stop.
  bool callback_failed = false;

  // Fills in the final address and shows the head to the caller; false means the transfer should
  // end. The flag is set first and callers test it, so the head is handed over at most once.
  // Without a head callback it still records the URL, which send() relies on.
  bool deliver_head() {
    head_delivered = true;
    char* effective = nullptr;
    // curl owns this string and frees it with the handle, hence the copy into head.url. After
    // redirects it names the last address, not the one requested.
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) head.url = effective;
    if (on_head != nullptr && *on_head) {
      // An exception must not unwind through curl's C frames, so it is turned into flags that
      // perform() reports after curl has returned.
      try {
        if (!(*on_head)(head)) stopped = true;
      } catch (...) {
        callback_failed = stopped = true;
      }
    }
    return !stopped;
  }
};

// curl calls this once per header line, for interim answers and redirect hops as well as the final
// one. A status line resets the head, fields gather in raw_headers, and the blank line closes the
// head and decides whether it is the answer. Any return value other than the full byte count makes
// curl abort.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // head_delivered is deliberately left out of this reset, as it covers the whole transfer and not
  // a single head.
  if (line.starts_with("HTTP/")) {
    // A new answer begins (interim or after a redirect): forget the previous head.
    ex->head.headers = HttpHeaders();
    ex->raw_headers.clear();
    ex->head.reason.clear();
    ex->head.status = 0;
    ex->head_complete = false;
    ex->current_head_final = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      std::size_t i = 0;
      // Reads at most three digits. "HTTP/1.1 404 Not Found" leaves rest = "404 Not Found", so
      // status becomes 4, 40, 404 and the reason is what follows the space. A status line without
      // a reason phrase leaves the reason empty.
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
      ex->head.status = status;
      if (i < rest.size() && rest[i] == ' ') ex->head.reason = std::string(rest.substr(i + 1));
    }
  } else if (line.empty()) {
    // The strings are moved out, so the list is cleared right after and a later blank line cannot
    // add emptied entries.
    for (auto& [name, value] : ex->raw_headers) ex->head.headers.add(std::move(name), std::move(value));
    ex->raw_headers.clear();
    ex->head_complete = true;
    int status = ex->head.status;
    // Without a Location header there is nowhere to go, so a bare 302 is treated as the final
    // answer even when redirects are followed.
    bool redirect_followed = ex->follow && is_followed_redirect(status) && ex->head.headers.contains("location");
    // Interim answers such as 100 or 103 are below 200 and never count as final. With following
    // on, a 302 with Location followed by a 200 gives false, then true.
    ex->current_head_final = status >= 200 && !redirect_followed;
    // Stream readers learn the status before the first byte of body, however late that comes.
    if (ex->current_head_final && !ex->head_delivered && !ex->deliver_head()) return 0;
  } else if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line belongs to the previous header.
    if (!ex->raw_headers.empty()) ex->raw_headers.back().second += cat(' ', trim_ows(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so a value such as "a:b" stays whole. A line without a colon
    // is ignored and the transfer goes on.
    ex->raw_headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

// Receives body bytes in pieces of whatever size curl has at hand. Returning anything but n ends
// the transfer with CURLE_WRITE_ERROR, which perform() interprets through the flags set here.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Claims the bytes as consumed, since returning 0 would abort the transfer before the next hop.
  if (!ex->current_head_final) return n;  // the body of a redirect being followed
  if (!ex->head_delivered && !ex->deliver_head()) return 0;
  if (ex->on_chunk == nullptr) {
    ex->body.append(data, n);
    return n;
  }
  // As in deliver_head(), a throwing callback is recorded here and reported by perform().
  try {
    if (!(*ex->on_chunk)(std::string_view(data, n))) {
      ex->stopped = true;
      return 0;
    }
  } catch (...) {
    ex->callback_failed = ex->stopped = true;
    return 0;
  }
  return n;
}

// Ties the caller's body source to the read callback. `failed` lets perform() name the cause
// instead of passing on curl's general abort error.
struct Upload {
  const HttpRequest::BodySource* source;
  bool failed = false;
};

// Asks the source for at most size * count bytes; 0 marks the end of the body.
size_t on_body_needed(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::optional<std::size_t> n;
  try {
    n = (*up->source)(buffer, size * count);
  } catch (...) {
  }
  // Three cases end here: the source gave nullopt, it threw and left n empty, or it claimed more
  // bytes than the buffer holds.
  if (!n || *n > size * count) {
    up->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// Puts the kind's text before the detail, as in "timeout: ...". Errors raised before the transfer
// keep head_received at its default of false.
HttpError make_error(HttpErrorKind kind, std::string detail, std::string url, bool head_received = false) {
  return HttpError{kind, cat(http_error_kind_text(kind), ": ", detail), std::move(url), head_received};
}

// Sorts curl's codes into the kinds callers act on. Resolve, TCP and TLS failures all count as
// Connect; a code not listed becomes Other.
HttpErrorKind classify(CURLcode rc, long redirects) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // resolve_url() has already limited the first address to http and https, so after at least
      // one redirect the refused scheme came from a Location header.
      return redirects > 0 ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    default:
      return HttpErrorKind::Other;
  }
}

}  // namespace

// ---- HttpHeaders

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Replaces every entry of that name, whatever its case, with one entry at the end of the list. The
// removal comes first because `name` is moved from afterwards.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equals_ignore_ascii_case(e.first, name); });
}

// Returns a copy of the first match; use get_all() for fields that may repeat, such as Set-Cookie.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (equals_ignore_ascii_case(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::contains(std::string_view name) const { return get(name).has_value(); }

// ---- HttpRequest

namespace {
HttpRequest with_method(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}
}  // namespace

HttpRequest HttpRequest::get(std::string url) { return with_method("GET", std::move(url)); }
HttpRequest HttpRequest::post(std::string url) { return with_method("POST", std::move(url)); }
HttpRequest HttpRequest::put(std::string url) { return with_method("PUT", std::move(url)); }
HttpRequest HttpRequest::del(std::string url) { return with_method("DELETE", std::move(url)); }

// Adds without replacing, so two calls with the same name send two lines. Neither name nor value
// is checked until perform().
HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

// Uses set(), so a second call replaces the earlier token and does not send two Authorization
// lines.
HttpRequest& HttpRequest::bearer(std::string_view token) {
  headers.set("Authorization", cat("Bearer ", token));
  return *this;
}

// Replaces any earlier body and Content-Type. To send another type, call headers.set() afterwards;
// header() would add a second line. If body_source is set as well, perform() streams that and
// ignores this body.
HttpRequest& HttpRequest::json_body(const Json& value) {
  body = to_compact(value);
  headers.set("Content-Type", "application/json");
  return *this;
}

HttpRequest& HttpRequest::json_body(const OrderedJson& value) {
  body = to_compact(value);
  headers.set("Content-Type", "application/json");
  return *this;
}

// Like json_body(), the last call wins for both the body and its Content-Type.
HttpRequest& HttpRequest::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = serialize_form_urlencoded(fields);
  headers.set("Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

// ---- texts

std::string_view http_error_kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "invalid request";
    case HttpErrorKind::Connect: return "connect failure";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Redirect: return "redirect failure";
    case HttpErrorKind::Other: return "request failed";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks a text.
  return "request failed";
}

// Gives an empty string for a code not in the table, such as 299. Response heads do not use it:
// on_header_line stores the reason the server sent.
std::string_view canonical_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- HttpClient

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

// Text starting with '/' is joined to base_url; anything else must be a full address by itself.
// The joined or given text is then parsed, so a bad base is caught here too, as a Builder error.
std::expected<std::string, HttpError> HttpClient::resolve_url(std::string_view url) const {
  std::string text;
  if (!url.empty() && url.front() == '/') {
    if (options_.base_url.empty()) {
      return std::unexpected(make_error(HttpErrorKind::Builder, "a path needs a base address", std::string(url)));
    }
    std::string_view base = options_.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Plain joining that keeps the base's own path: a base ending in "/v1/" and the path "/users"
    // give "/v1/users", with a single slash between them.
    text = cat(base, url);
  } else {
    text = std::string(url);
  }
  auto parsed = Url::parse(text);
  if (!parsed) return std::unexpected(make_error(HttpErrorKind::Builder, parsed.error(), text));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(make_error(HttpErrorKind::Builder, "URL scheme is not allowed", parsed->href()));
  }
  std::string href = parsed->href();
  // A fragment is meant for the client and is not part of an HTTP request, so "/a#b" becomes "/a".
  if (std::size_t hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}

namespace {

// Runs one transfer from start to end on the calling thread. Everything that can be refused
// without the network is checked before the handle is created, so those errors carry head_received
// = false.
std::expected<HttpStreamResult, HttpError> perform(const HttpClientOptions& options, const HttpClient& client,
                                                   const HttpRequest& request, Exchange& ex) {
  auto url = client.resolve_url(request.url);
  if (!url) return std::unexpected(url.error());
  // The method goes into the request line as it stands, so a space or line break in it would
  // change the request.
  if (!is_token(request.method)) {
    return std::unexpected(make_error(HttpErrorKind::Builder, cat("invalid method \"", request.method, "\""), *url));
  }

  // Request headers replace default headers of the same name.
  HttpHeaders merged = options.default_headers;
  // Removal and adding need separate loops. With a default "Accept: a" and request headers
  // "Accept: b" and "Accept: c", both b and c are sent; a single loop would drop b when it reached
  // c.
  for (const auto& [name, value] : request.headers.entries()) merged.remove(name);
  for (const auto& entry : request.headers.entries()) merged.add(entry.first, entry.second);

  // Declared before the handle so that it is destroyed after it: curl keeps only a pointer to this
  // list.
  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // curl_slist_append returns the head of the list, usually the same pointer as before. Without
    // release(), reset() would free the list it had just stored. When the append fails, the old
    // list stays owned.
    list.release();
    list.reset(next);
    return true;
  };
  // The user agent is passed through its own curl option and not through the header list, so the
  // loop below would not check it.
  if (!is_safe_header_value(options.user_agent)) {
    return std::unexpected(make_error(HttpErrorKind::Builder, "invalid header \"User-Agent\"", *url));
  }
  for (const auto& [name, value] : merged.entries()) {
    if (!is_token(name) || !is_safe_header_value(value)) {
      return std::unexpected(make_error(HttpErrorKind::Builder, cat("invalid header \"", name, "\""), *url));
    }
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    if (!append(value.empty() ? cat(name, ";") : cat(name, ": ", value))) {
      return std::unexpected(make_error(HttpErrorKind::Other, "out of memory", *url));
    }
  }
  const bool streams_body = static_cast<bool>(request.body_source);
  // POST, PUT and PATCH count as having a body even when it is empty, so a length of 0 is sent. A
  // DELETE without a body sends none.
  const bool sends_body = streams_body || !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  // No 100-continue round trip, and no form content type that the caller did not ask for.
  append("Expect:");
  if (sends_body && !streams_body && !merged.contains("content-type")) append("Content-Type:");

  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(make_error(HttpErrorKind::Other, "could not create a transfer", *url));
  CURL* h = handle.get();
  ex.handle = h;
  ex.follow = options.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits redirects separately, so a server cannot send the client on to another kind of address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // An eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, which classify() turns into
  // Redirect.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // The request's own timeout wins over the client's, and a zero there lifts the client's limit
  // for this request, because the option is then not set.
  auto timeout = request.timeout.value_or(options.timeout);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }

  Upload upload{&request.body_source};
  if (streams_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_body_needed);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // An upload is already sent as PUT, so only other methods need naming.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    // A GET that carries a body takes the last branch instead, where the method is named and the
    // body attached.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A plain POST is left to libcurl so that a 301/302/303 turns it into a GET as browsers do.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sends_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // curl does not copy these bytes, so request.body must stay unchanged until the transfer
      // ends. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);

  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string answered = effective != nullptr ? std::string(effective) : *url;
  bool head_received = ex.head_complete && ex.current_head_final;

  // The order of these checks matters. A throwing callback also sets `stopped`, and both it and a
  // failed upload make rc an error, so the precise causes are tested before the general one.
  if (ex.callback_failed) {
    return std::unexpected(make_error(HttpErrorKind::Other, "a response callback failed", answered, head_received));
  }
  if (upload.failed) {
    return std::unexpected(make_error(HttpErrorKind::Other, "the request body could not be read", answered, head_received));
  }
  // A stop asked for by the caller is a success whose flag is true; the head is still returned.
  if (rc == CURLE_WRITE_ERROR && ex.stopped) {
    HttpStreamResult result{std::move(ex.head), true};
    return result;
  }
  if (rc != CURLE_OK) {
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // The buffer starts empty, so a non-empty text is curl's specific message; otherwise the
    // general text for the code is used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(make_error(classify(rc, redirects), std::move(detail), answered, head_received));
  }
  // Covers a transfer that ended well without any head counting as final, so the head callback
  // still runs before the result is returned.
  if (!ex.head_delivered && !ex.deliver_head()) {
    HttpStreamResult result{std::move(ex.head), true};
    return result;
  }
  return HttpStreamResult{std::move(ex.head), false};
}

}  // namespace

// Leaves both callbacks null, so on_body_bytes collects the body in the Exchange and nothing can
// stop the transfer early.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  Exchange ex;
  auto result = perform(options_, *this, request, ex);
  if (!result) return std::unexpected(std::move(result.error()));
  HttpResponse response;
  response.status = result->head.status;
  response.reason = std::move(result->head.reason);
  response.headers = std::move(result->head.headers);
  response.url = std::move(result->head.url);
  response.body = std::move(ex.body);
  return response;
}

// Only the callbacks' addresses are stored, which is enough because perform() finishes before this
// returns. They run on the calling thread, the head before the first chunk.
std::expected<HttpStreamResult, HttpError> HttpClient::send_streamed(const HttpRequest& request,
                                                                     const ChunkCallback& on_chunk,
                                                                     const HeadCallback& on_head) const {
  Exchange ex;
  ex.on_chunk = on_chunk ? &on_chunk : nullptr;
  ex.on_head = &on_head;
  return perform(options_, *this, request, ex);
}

}  // namespace zorvi::base
