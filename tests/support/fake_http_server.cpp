#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/http.h"

namespace zorvi::testsupport {
namespace {

// The server library does not hand its sockets to handlers, so the connection to cut is found
// by its two ports among this process's open descriptors.
bool drop_connection(int server_port, int client_port) {
  // With an error code passed in, a directory that can't be opened gives an empty loop instead of
  // an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Fails for descriptors that aren't sockets, which are skipped along with sockets that aren't
    // IPv4.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET) continue;
    // The listening socket has the same local port but no peer, so it drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // The client's port tells connections to this server apart. If the client lives in this
    // process too, its end has the two ports swapped and doesn't match.
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
      ::shutdown(fd, SHUT_RDWR);
      // The socket was shut down but not closed: the descriptor still belongs to the server
      // library, which closes it itself.
      return true;
    }
  }
  return false;
}

bool is_pseudo_header(const std::string& name) {
  // The server library adds these to every request itself.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Lowers ASCII letters in the host alone; method and path stay case-sensitive. "Example.com",
// "GET", "/a" gives "example.com GET /a", and an empty host gives " GET /a".
std::string route_key(std::string_view host, std::string_view method, std::string_view path) {
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key + " " + std::string(method) + " " + std::string(path);
}

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // "[::1]:8443", "name:8443", "name"
  std::size_t colon = host.rfind(':');
  // Cuts the port unless a ']' follows the last colon. "[::1]:8443" becomes "[::1]", while in a
  // bare "[::1]" the last colon is part of the address and stays.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return host;
}

// One deleter with an overload per OpenSSL type, so that each early return in use_identity frees
// what was made so far.
struct SslFree {
  void operator()(X509* c) const { X509_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// Loads the identity's certificate chain and key into the server's context.
bool use_identity(SSL_CTX& ctx, const TlsIdentity& identity) {
  // A memory BIO reads the caller's bytes in place without copying them, so the identity must
  // outlive both BIOs.
  std::unique_ptr<BIO, SslFree> certs(BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  std::unique_ptr<BIO, SslFree> key_bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  if (!certs || !key_bio) return false;
  // The leaf must be the first certificate in the PEM text. The loop below goes on reading from
  // the same BIO, so it gets the ones that follow.
  std::unique_ptr<X509, SslFree> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, SslFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || !key) return false;
  // Both calls take their own reference, so the smart pointers still release theirs.
  if (SSL_CTX_use_certificate(&ctx, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1) return false;
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(&ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      return false;
    }
  }
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // Fails when the private key doesn't belong to the leaf certificate.
  return SSL_CTX_check_private_key(&ctx) == 1;
}

// Holds either a handler or a sequence; pick() looks at the handler first. next is the position in
// the sequence and stops at its size.
struct Route {
  FakeHttpServer::Handler handler;
  std::vector<FakeResponse> sequence;
  std::size_t next = 0;
};

}  // namespace

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  explicit Impl(FakeServerOptions opts) : options(std::move(opts)), owned(make_server(options)) {}

  static std::unique_ptr<httplib::Server> make_server(const FakeServerOptions& options) {
    if (!options.tls) return std::make_unique<httplib::Server>();
    const TlsIdentity identity = *options.tls;
    // When use_identity returns false the server is left invalid, which start() reports.
    return std::make_unique<httplib::SSLServer>([identity](SSL_CTX& ctx) { return use_identity(ctx, identity); });
  }

  FakeServerOptions options;
  std::unique_ptr<httplib::Server> owned;
  // The order of options, owned and server matters: members are initialised as declared,
  // make_server reads options, and this reference needs owned to be set.
  httplib::Server& server = *owned;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  // Signals both a new log entry and stopping, so waiters check their own condition and
  // notifications go to all of them.
  mutable std::condition_variable changed;
  std::map<std::string, Route> routes;  // "host METHOD path", host empty for any host
  std::vector<RecordedRequest> log;
  bool stopping = false;
  std::vector<std::shared_ptr<ResponseGate>> held;  // gates requests wait at; stop() opens them

  std::optional<FakeResponse> pick(const RecordedRequest& request) {
    std::unique_lock lk(mu);
    auto it = routes.end();
    // This host's routes first, then those for any host; a HEAD falls back to the GET route.
    for (std::string_view host : {std::string_view(request.host), std::string_view()}) {
      // A HEAD request for /a on host h tries "h HEAD /a", "h GET /a", " HEAD /a" and " GET /a",
      // in that order.
      it = routes.find(route_key(host, request.method, request.path));
      if (it == routes.end() && request.method == "HEAD") it = routes.find(route_key(host, "GET", request.path));
      // Without a host the first pass has already looked among the any-host routes, so a second
      // would repeat it.
      if (it != routes.end() || request.host.empty()) break;
    }
    if (it == routes.end()) return std::nullopt;
    Route& route = it->second;
    if (route.handler) {
      // Copied so that it can run without the lock. It may then call this server's own methods,
      // and a route set meanwhile can't destroy it while it runs.
      auto handler = route.handler;
      lk.unlock();
      return handler(request);
    }
    // The last response repeats: with two responses A and B, next goes 0, 1, 2 and the answers are
    // A, B, B. The sequence must not be empty, or size() - 1 would wrap; route_sequence_on sees to
    // that.
    FakeResponse response = route.sequence[std::min(route.next, route.sequence.size() - 1)];
    if (route.next < route.sequence.size()) ++route.next;
    return response;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.host = host_of(req);
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    recorded.path = std::string(target.substr(0, q));
    // "/a?" sets has_query with an empty query, which keeps it apart from "/a".
    if (q != std::string_view::npos) {
      recorded.has_query = true;
      recorded.query = std::string(target.substr(q + 1));
    }
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
    }
    recorded.body = req.body;
    {
      // Logged before a response is chosen, so a test can wait for a request whose answer is still
      // delayed or held, and requests without a route are logged too.
      std::lock_guard lk(mu);
      log.push_back(recorded);
      changed.notify_all();
    }

    auto picked = pick(recorded);
    if (!picked) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    FakeResponse response = std::move(*picked);
    if (response.delay.count() > 0) {
      std::unique_lock lk(mu);
      // Waits on the condition instead of sleeping, so stop() can cut the delay short.
      changed.wait_for(lk, response.delay, [&] { return stopping; });
    }
    if (response.gate) {
      bool wait = false;
      {
        std::lock_guard lk(mu);
        // Checked under the lock that stop() holds while it opens the gates. Either the gate is
        // listed in time to be opened, or stopping is already seen and the wait is skipped.
        if (!stopping) {
          held.push_back(response.gate);
          wait = true;
        }
      }
      // Called without mu, since stop() needs mu to reach the gate and open it.
      if (wait) response.gate->hold();
      std::lock_guard lk(mu);
      std::erase(held, response.gate);
    }
    if (response.drop_connection) {
      drop_connection(port, req.remote_port);
      return;
    }
    res.status = response.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : response.headers) {
      // The content type is taken out of the headers because the library's body setters take it as
      // an argument and set that header themselves.
      if (base::equals_ignore_ascii_case(name, "content-type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    if (!response.chunks.empty()) {
      // The library calls this provider after handle() has returned, so the chunks and the
      // callback are copied into it instead of referring to the local response.
      res.set_chunked_content_provider(content_type, [chunks = response.chunks, before = response.before_chunk](
                                                         size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          if (before) before(i);
          // A failed write means the client can't be reached any more; returning false drops the
          // remaining chunks.
          if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
        }
        sink.done();
        return true;
      });
    } else {
      res.set_content(response.body, content_type);
    }
  }
};

// A gate stays open for good, so a request that arrives later passes hold() at once.
void ResponseGate::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  changed_.notify_all();
}

// Returns true once a request has reached the gate, even if it has since gone through, and false
// on timeout.
bool ResponseGate::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return held_; });
}

void ResponseGate::hold() {
  std::unique_lock lk(mu_);
  held_ = true;
  // Wakes wait_held(). Both directions share one condition variable, so held_ must be set before
  // the wait for open_ begins.
  changed_.notify_all();
  changed_.wait(lk, [&] { return open_; });
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(FakeServerOptions{}) {}

FakeHttpServer::FakeHttpServer(FakeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The server keeps this handler and its pointer to the object. It looks routes up per request,
  // so they can be added before or after start().
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  if (impl_->options.keep_alive) {
    // Answers go out in more than one write; on a reused connection Nagle would hold the last
    // one back until the client's delayed acknowledgement.
    impl_->server.set_tcp_nodelay(true);
  } else {
    // One request per connection: the server closes it after the answer.
    impl_->server.set_keep_alive_max_count(1);
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

bool FakeHttpServer::start() {
  // A second call while running changes nothing and reports success.
  if (impl_->thread.joinable()) return true;
  if (!impl_->server.is_valid()) return false;  // the TLS identity did not load
  // Binding is separate from listening, so the port is known before the thread starts and the
  // handlers that read it run.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a server whose accept loop has begun.
  while (!impl_->server.is_running()) std::this_thread::yield();
  return true;
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
    // Opening a gate locks the gate's mutex while mu is held. That can't deadlock, because hold()
    // doesn't take mu.
    for (auto& gate : impl_->held) gate->open();
  }
  // mu is released by now, since handlers that were just woken need it to finish before the join
  // can return. After the join the thread is no longer joinable, so a repeated call, such as the
  // destructor's, skips this.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

// Is 0 until start() has bound a port.
std::uint16_t FakeHttpServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FakeHttpServer::base_url() const {
  return (tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

bool FakeHttpServer::tls() const { return impl_->options.tls.has_value(); }

void FakeHttpServer::route(std::string method, std::string path, FakeResponse response) {
  route_sequence(std::move(method), std::move(path), {std::move(response)});
}

void FakeHttpServer::route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  if (responses.empty()) responses.emplace_back();
  route_sequence_on("", std::move(method), std::move(path), std::move(responses));
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  route_on("", std::move(method), std::move(path), std::move(handler));
}

void FakeHttpServer::route_on(std::string host, std::string method, std::string path, FakeResponse response) {
  route_sequence_on(std::move(host), std::move(method), std::move(path), {std::move(response)});
}

void FakeHttpServer::route_sequence_on(std::string host, std::string method, std::string path,
                                       std::vector<FakeResponse> responses) {
  // An empty list turns into one default response, which keeps pick() from indexing into nothing.
  if (responses.empty()) responses.emplace_back();
  std::lock_guard lk(impl_->mu);
  // Setting a route again replaces whatever was there, handler or sequence, and starts the new
  // sequence from its first response.
  impl_->routes[route_key(host, method, path)] = Route{{}, std::move(responses), 0};
}

void FakeHttpServer::route_on(std::string host, std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[route_key(host, method, path)] = Route{std::move(handler), {}, 0};
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  // Returns a copy, as server threads may append to the log once the lock is released.
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts what is in the log now, so requests removed by clear_requests() no longer count.
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->log.size() >= count; });
}

bool FakeHttpServer::wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The predicate runs with mu held, so it must not call methods of this server that lock mu, such
  // as requests().
  return impl_->changed.wait_for(lk, timeout, [&] { return std::any_of(impl_->log.begin(), impl_->log.end(), match); });
}

// Empties the log but leaves the routes alone, so a sequence goes on from where it was.
void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace zorvi::testsupport
