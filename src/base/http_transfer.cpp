/*
 * Runs one HTTP exchange on a libcurl easy handle, from checking the request to turning libcurl's
 * result code into an answer or an HttpError. Transfer::prepare fills the handle and must succeed
 * before the handle is run; Transfer::finish reads the outcome afterwards. In between, libcurl
 * calls the header, body and upload callbacks, which record their findings in the Exchange and
 * Upload objects. Those records let finish tell a stop asked for by the caller, a refused redirect
 * or a failed callback from a plain transfer error. TLS connections share one store of root
 * certificates.
 */
#include "base/http_transfer.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/strcat.h"
#include "base/tls_provider.h"
#include "base/url.h"

#include "base/openssl_library.h"

#if defined(ZORVI_TEST_HOOKS)
#include "base/log.h"
#endif

namespace zorvi::base {
namespace http_detail {
namespace {

constexpr std::string_view kRedirectNotHttps = "refused a redirect to an address that is not https";

// The characters HTTP allows in a token, the form that methods and header names must have. Space,
// colon and control characters are not among them, so a name cannot run into its value or onto
// another line.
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

// An empty string is no token, so an empty method or header name is refused as well. "X-Id"
// passes, "X Id" fails at the space.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A value with CR, LF or NUL would let a caller's text start a header of its own.
bool is_safe_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Returns a view into the same characters, so it lives only as long as the input. Line ends are
// cut at the back only.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Only these statuses, together with a location and with following switched on, mark an answer as
// one step on the way; a 304, for example, is a final answer.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once for each complete header line, for every answer of the exchange, interim
// ones and redirects included. Returning anything but the line's full size makes libcurl end the
// transfer with CURLE_WRITE_ERROR; the recorded flags tell finish why.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (interim or after a redirect): forget the previous head.
    ex->head.headers = HttpHeaders();
    // Lines left over from an answer whose head never reached its blank line must not leak into
    // the new one.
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
      // Reads at most three digits. For "HTTP/1.1 404 Not Found" the status grows 4, 40, 404, i
      // stops at 3 on the space, and the reason becomes "Not Found". With nothing after the code
      // the reason stays empty.
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
      ex->head.status = status;
      if (i < rest.size() && rest[i] == ' ') ex->head.reason = std::string(rest.substr(i + 1));
    }
  } else if (line.empty()) {
    // Headers wait in raw_headers until the blank line because a folded line may still extend the
    // last one. From here on, lookups such as the one for location see whole values.
    for (auto& [name, value] : ex->raw_headers) ex->head.headers.add(std::move(name), std::move(value));
    ex->raw_headers.clear();
    ex->head_complete = true;
    int status = ex->head.status;
    // libcurl follows any 3xx with a location; stopping here means the next request is never
    // sent, wherever it would have gone.
    if (ex->follow && ex->https_redirects_only && status >= 300 && status <= 399 && !ex->redirect_allowed()) {
      // finish checks this flag before the result code, so the caller gets a Redirect error and
      // not a bare write error.
      ex->redirect_refused = true;
      return 0;
    }
    bool redirect_followed = ex->follow && is_followed_redirect(status) && ex->head.headers.contains("location");
    // A 100 or 103 is not final, nor is a 302 with a location while following is on. The same 302
    // is final when following is off or no location came, and its body then goes to the caller.
    ex->current_head_final = status >= 200 && !redirect_followed;
    // Stream readers learn the status before the first byte of body, however late that comes.
    if (ex->current_head_final && !ex->head_delivered && !ex->deliver_head()) return 0;
  } else if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line belongs to the previous header.
    if (!ex->raw_headers.empty()) ex->raw_headers.back().second += cat(' ', trim_ows(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->raw_headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

// Receives body bytes in pieces of whatever size libcurl has at hand. Returning the full count
// goes on; returning 0 for a non-empty piece ends the transfer with CURLE_WRITE_ERROR.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // The bytes are reported as taken, since a smaller count would end the exchange before the
  // redirect is followed.
  if (!ex->current_head_final) return n;  // the body of a redirect being followed
  if (!ex->head_delivered && !ex->deliver_head()) return 0;
  // Without a chunk callback the body is gathered in the exchange; with one, nothing is kept here
  // and each piece goes straight to the callback.
  if (ex->on_chunk == nullptr) {
    ex->body.append(data, n);
    return n;
  }
  try {
    // libcurl keeps this chunk and hands it over again once the transfer is resumed.
    if (ex->receive_held && (*ex->receive_held)()) return CURL_WRITEFUNC_PAUSE;
    // The view points into libcurl's own buffer and is valid only during this call, so a callback
    // that needs the bytes later must copy them.
    if (!(*ex->on_chunk)(std::string_view(data, n))) {
      ex->stopped = true;
      return 0;
    }
  } catch (...) {
    // An exception must not unwind through libcurl's C code, so it is turned into flags here and
    // finish reports it as an error, not as a stop the caller asked for.
    ex->callback_failed = ex->stopped = true;
    return 0;
  }
  return n;
}

// Feeds libcurl the next part of a streamed request body. A count of 0 ends the body; an exception
// leaves n empty and is handled like a source that gave up.
size_t on_body_needed(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::optional<std::size_t> n;
  try {
    n = (*up->source)(buffer, size * count);
  } catch (...) {
  }
  // Pausing is only possible where something can resume the transfer. Without may_pause,
  // kBodyPending falls through to the next check, where, as the largest size_t, it exceeds the
  // buffer size and abandons the request.
  if (n && *n == HttpRequest::kBodyPending && up->may_pause) return CURL_READFUNC_PAUSE;
  // A count above the buffer size cannot be true, and passing it on would make libcurl send bytes
  // that were never written.
  if (!n || *n > size * count) {
    up->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}


// Maps libcurl's result to the few kinds callers tell apart; redirects is how many were followed
// before the failure. Codes not listed become Other.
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
    // libcurl uses this one code for the whole-exchange limit, the connect limit and the low-speed
    // limit, so all three arrive as Timeout.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // With no redirect followed yet, the scheme came from the request itself and the request is
      // at fault; after one, the redirect is.
      return redirects > 0 ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    default:
      return HttpErrorKind::Other;
  }
}

#if defined(ZORVI_TEST_HOOKS)
// Builds for tests can send every host to local fakes and trust the fakes' own CA, read once at
// start-up from the environment; a packaged build has none of this.
struct TestHooks {
  // libcurl does not copy this list, so it must outlive every handle it is set on.
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  std::string extra_roots;  // a PEM file trusted besides the system's roots; empty: none
};

// The variable holds entries separated by commas in the form CURLOPT_CONNECT_TO takes. Blanks
// around an entry are trimmed and empty entries skipped, so "one, ,two" gives two.
TestHooks read_test_hooks() {
  TestHooks hooks;
  if (const char* entries = std::getenv("ZORVI_TEST_CONNECT_TO"); entries != nullptr) {
    std::string_view rest = entries;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string entry(trim_ows(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.empty()) continue;
      curl_slist* next = curl().slist_append(hooks.connect_to.get(), entry.c_str());
      if (next == nullptr) break;
      // slist_append returns the head of the list, which is the pointer already held once the list
      // is non-empty. A reset without the release would free the list and then keep the dead
      // pointer.
      hooks.connect_to.release();
      hooks.connect_to.reset(next);
    }
  }
  if (const char* ca_file = std::getenv("ZORVI_TEST_CA_FILE"); ca_file != nullptr) hooks.extra_roots = ca_file;
  return hooks;
}

const TestHooks& test_hooks() {
  // Never destroyed: a sender thread that is still at work while the process exits reads them.
  static const TestHooks* const hooks = new TestHooks(read_test_hooks());
  return *hooks;
}

void apply_test_hooks(CURL* h) {
  const TestHooks& hooks = test_hooks();
  if (hooks.connect_to) curl().easy_setopt(h, CURLOPT_CONNECT_TO, hooks.connect_to.get());
}
#endif

// Builds the store that all connections share. It returns null only if the store itself cannot be
// created.
X509_STORE* build_trust_store() {
  const OpenSsl& ssl = openssl();
  X509_STORE* store = ssl.X509_STORE_new();
  if (store == nullptr) return nullptr;
  // The roots libcurl itself would have read for each connection.
  char* file = nullptr;
  char* folder = nullptr;
  // A throwaway handle is asked for libcurl's default locations. Both paths are used inside this
  // block, while the handle that supplied them is alive, and either may be null when there is no
  // such default.
  if (std::unique_ptr<CURL, EasyFree> probe(curl().easy_init()); probe) {
    curl().easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
    curl().easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    if (file != nullptr) ssl.X509_STORE_load_file(store, file);
    if (folder != nullptr) ssl.X509_STORE_load_path(store, folder);
  }
#if defined(ZORVI_TEST_HOOKS)
  if (const std::string& extra = test_hooks().extra_roots; !extra.empty() && ssl.X509_STORE_load_file(store, extra.c_str()) != 1) {
    ZLOG_ERROR("zorvi_desktop_app::http", "ZORVI_TEST_CA_FILE unreadable: ", extra);
  }
#endif
  // What libcurl sets on the store it builds.
  ssl.X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

// libcurl calls this with the SSL_CTX of a new TLS connection before the handshake. Any result but
// CURLE_OK fails the connection, and classify turns the one used here into a Connect error.
CURLcode use_shared_trust_store(CURL*, void* ssl_context, void*) {
  X509_STORE* store = shared_trust_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // SSL_CTX_set_cert_store takes over one reference and drops it when the context is freed.
  // Without the extra reference, the first connection to end would release the store under all the
  // others.
  openssl().X509_STORE_up_ref(store);
  openssl().SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

}  // namespace

// Built on first use, with concurrent first callers waiting for the one that builds it. The result
// is kept for the whole run, a null one too, so changed root files are not noticed until a
// restart. Callers borrow the pointer and must not free it.
X509_STORE* shared_trust_store() {
  static X509_STORE* const store = build_trust_store();
  return store;
}

// Puts the kind's text in front of the detail, as in "timeout: ..." or "invalid request: ...".
// redirect_not_https stays false; finish sets it where it applies.
HttpError make_error(HttpErrorKind kind, std::string detail, std::string url, bool head_received) {
  return HttpError{kind, cat(http_error_kind_text(kind), ": ", detail), std::move(url), head_received};
}

// May be called before every transfer and from any thread: the first call does the work and the
// others wait until it is done. load_curl must have succeeded before, since this calls into
// libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_tls_provider();
    curl().global_init(CURL_GLOBAL_DEFAULT);
#if defined(ZORVI_TEST_HOOKS)
    // Reads the environment now, during the one-time set-up, and not later in the middle of a
    // transfer.
    test_hooks();
#endif
  });
}

// Hands the final head to on_head and returns false if the exchange should stop. Callers check
// head_delivered first; it is set before the callback runs, so a callback that throws is not
// called a second time.
bool Exchange::deliver_head() {
  head_delivered = true;
  char* effective = nullptr;
  curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) head.url = effective;
  if (on_head != nullptr && *on_head) {
    try {
      if (!(*on_head)(head)) stopped = true;
    } catch (...) {
      callback_failed = stopped = true;
    }
  }
  return !stopped;
}

// Judges the location by the address it leads to: a relative one is joined to the address that
// just answered. Without a location there is nothing to follow, so the answer may pass; an address
// that cannot be read or parsed counts as not allowed.
bool Exchange::redirect_allowed() const {
  auto location = head.headers.get("location");
  if (!location) return true;
  char* effective = nullptr;
  curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective == nullptr) return false;
  auto current = Url::parse(effective);
  if (!current) return false;
  auto target = current->join(*location);
  return target && is_https_address(*target);
}

Transfer::Transfer(const HttpClientOptions& options, const HttpClient& client, const HttpRequest& request,
                   const HttpClient::ChunkCallback* on_chunk, const HttpClient::HeadCallback* on_head)
    : options_(options), client_(client), request_(request) {
  // A callback pointer that holds an empty function is treated like none, so on_body_bytes
  // collects the body and never calls an empty std::function.
  exchange_.on_chunk = on_chunk != nullptr && *on_chunk ? on_chunk : nullptr;
  exchange_.on_head = on_head;
  // Points into the caller's request, which therefore has to stay alive and in place until the
  // transfer is over.
  upload_.source = &request.body_source;
}

// Returns nullopt when the handle is ready to run, otherwise the reason it cannot be. The steps
// depend on their order: libcurl must be loaded before its list functions are called and
// initialised before a handle is made.
std::optional<HttpError> Transfer::prepare() {
  const HttpClientOptions& options = options_;
  const HttpRequest& request = request_;
  auto url = client_.resolve_url(request.url);
  if (!url) return url.error();
  url_ = *url;
  if (load_curl() == nullptr) return make_error(HttpErrorKind::Other, curl_load_error(), url_);
  global_init();
  if (!is_token(request.method)) {
    return make_error(HttpErrorKind::Builder, cat("invalid method \"", request.method, "\""), url_);
  }

  // Request headers replace default headers of the same name.
  HttpHeaders merged = options.default_headers;
  // Removal and adding are separate passes so that repeated request headers survive: with two
  // values of one name, removing inside the second loop would drop the first value again.
  for (const auto& [name, value] : request.headers.entries()) merged.remove(name);
  for (const auto& entry : request.headers.entries()) merged.add(entry.first, entry.second);

  // Adds one line to the list handed to libcurl. On failure the old list stays owned and intact,
  // and the release avoids freeing a head that slist_append returned unchanged.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(headers_.get(), line.c_str());
    if (next == nullptr) return false;
    headers_.release();
    headers_.reset(next);
    return true;
  };
  // The user agent is set through its own option further down and so misses the check that the
  // merged headers get in the loop below.
  if (!is_safe_header_value(options.user_agent)) {
    return make_error(HttpErrorKind::Builder, "invalid header \"User-Agent\"", url_);
  }
  for (const auto& [name, value] : merged.entries()) {
    if (!is_token(name) || !is_safe_header_value(value)) {
      return make_error(HttpErrorKind::Builder, cat("invalid header \"", name, "\""), url_);
    }
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    if (!append(value.empty() ? cat(name, ";") : cat(name, ": ", value))) {
      return make_error(HttpErrorKind::Other, "out of memory", url_);
    }
  }
  const bool streams_body = static_cast<bool>(request.body_source);
  // POST, PUT and PATCH count as sending a body even when it is empty, so the server is told of a
  // length of 0; a DELETE without a body announces none.
  const bool sends_body = streams_body || !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  // No 100-continue round trip, and no form content type that the caller did not ask for.
  append("Expect:");
  for (const auto& name : request.omit_headers) {
    if (!is_token(name)) return make_error(HttpErrorKind::Builder, cat("invalid header \"", name, "\""), url_);
    // A bare "Name:" line makes libcurl leave out the header it would add itself. A header the
    // request or the defaults set under that name wins, and is sent.
    if (!merged.contains(name)) append(cat(name, ":"));
  }
  if (sends_body && !streams_body && !merged.contains("content-type")) append("Content-Type:");

  handle_.reset(curl().easy_init());
  if (!handle_) return make_error(HttpErrorKind::Other, "could not create a transfer", url_);
  CURL* h = handle_.get();
  // The callbacks receive only the exchange, and need the handle to ask libcurl for the address
  // currently being answered.
  exchange_.handle = h;
  exchange_.follow = options.follow_redirects;
  exchange_.https_redirects_only = options.https_redirects_only;

  curl().easy_setopt(h, CURLOPT_URL, url_.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes its detailed error text here while the transfer runs, and finish prefers it to
  // the general text for the code.
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The header callback refuses such a redirect first; this holds should libcurl read a location
  // otherwise. With test hooks plain http stays open, for the loopback fakes.
#if defined(ZORVI_TEST_HOOKS)
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.https_redirects_only ? "https" : "http,https");
#endif
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // An eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, which classify reports as Redirect.
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &exchange_);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &exchange_);
  // libcurl keeps only the pointer, so headers_ must live until the transfer has ended; the URL
  // string, by contrast, is copied.
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  if (!options.user_agent.empty()) curl().easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // A request timeout of 0 also replaces the client's, which leaves that request without a limit.
  auto timeout = request.timeout.value_or(options.timeout);
  if (timeout.count() > 0) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.connect_timeout.count() > 0) {
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.inactivity_limit.count() > 0) {
    // Less than 1 byte per second over the whole period ends the transfer: with a limit of 30
    // seconds, half a minute of silence gives a Timeout.
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.inactivity_limit.count()));
  }
  // Every connection verifies against the one store instead of reading the roots again; libcurl
  // loads nothing itself then.
  curl().easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust_store);
#if defined(ZORVI_TEST_HOOKS)
  apply_test_hooks(h);
#endif

  // The first match wins, so a body source takes precedence over the body text.
  if (streams_body) {
    curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source_size));
    curl().easy_setopt(h, CURLOPT_READFUNCTION, on_body_needed);
    curl().easy_setopt(h, CURLOPT_READDATA, &upload_);
    // An upload is a PUT by default, so only other methods need their name set.
    if (request.method != "PUT") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; with just the method name changed it would wait for the
    // bytes that a Content-Length in the answer announces.
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A plain POST is left to libcurl so that a 301/302/303 turns it into a GET as browsers do.
    if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sends_body) {
      // The explicit size lets a body contain NUL bytes, as libcurl would otherwise measure it up
      // to the first one. The data itself is not copied and must stay unchanged until the transfer
      // ends.
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return std::nullopt;
}

// Call once, after libcurl is done with the handle, since the head is moved out. What the
// callbacks recorded is checked before rc, because libcurl knows their refusals only as write or
// abort errors. A collected body stays in the exchange and is not part of this result.
std::expected<HttpStreamResult, HttpError> Transfer::finish(CURLcode rc) {
  CURL* h = handle_.get();
  Exchange& ex = exchange_;
  char* effective = nullptr;
  curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string answered = effective != nullptr ? std::string(effective) : url_;
  // False when the last head seen belonged to an interim answer or a redirect on the way, even
  // though some head did arrive.
  bool head_received = ex.head_complete && ex.current_head_final;

  if (ex.callback_failed) {
    return std::unexpected(make_error(HttpErrorKind::Other, "a response callback failed", answered, head_received));
  }
  if (upload_.failed) {
    return std::unexpected(make_error(HttpErrorKind::Other, "the request body could not be read", answered, head_received));
  }
  // A request's own address is http or https, so an unsupported protocol is a redirect's.
  if (ex.redirect_refused || (options_.https_redirects_only && rc == CURLE_UNSUPPORTED_PROTOCOL)) {
    HttpError error = make_error(HttpErrorKind::Redirect, std::string(kRedirectNotHttps), answered);
    error.redirect_not_https = true;
    return std::unexpected(std::move(error));
  }
  // A stop the caller asked for is a success with stopped set. A write error without that flag
  // goes on to the general error below.
  if (rc == CURLE_WRITE_ERROR && ex.stopped) {
    HttpStreamResult result{std::move(ex.head), true};
    return result;
  }
  if (rc != CURLE_OK) {
    long redirects = 0;
    curl().easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // The buffer stays empty for some failures, and then the general text for the code is used so
    // that the message always has a detail.
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl().easy_strerror(rc));
    return std::unexpected(make_error(classify(rc, redirects), std::move(detail), answered, head_received));
  }
  if (!ex.head_delivered && !ex.deliver_head()) {
    HttpStreamResult result{std::move(ex.head), true};
    return result;
  }
  return HttpStreamResult{std::move(ex.head), false};
}

}  // namespace http_detail

}  // namespace zorvi::base
