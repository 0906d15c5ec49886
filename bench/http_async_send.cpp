// A local GET: requests per second through the awaitable async_send (one coroutine awaiting one
// request at a time, and many in flight) against the blocking send. The blocking send makes a
// new easy handle, so a new connection, per request; the "new_connection" run of async_send
// makes the server close every connection so the two compare like for like, and the keep-alive
// run shows what the multi handle's reuse adds. Over TLS, new connections against a bare libcurl
// program, and 1,000 requests waiting at once on a server that never answers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/async.h"
#include "base/http.h"
#include "base/file_util.h"
#include "headless_homes.h"
#include "support/fake_http_server.h"
#include "support/test_ca.h"

namespace {

using namespace zorvi;
namespace asio = boost::asio;

struct Local {
  explicit Local(bool keep_alive) : server(testsupport::FakeServerOptions{.tls = std::nullopt, .keep_alive = keep_alive}) {
    server.start();
    server.route("GET", "/ping", testsupport::FakeResponse{200, {}, "pong"});
    client.emplace(base::HttpClientOptions{.base_url = server.base_url()});
  }
  testsupport::FakeHttpServer server;
  std::optional<base::HttpClient> client;
};

Local& local(bool keep_alive) {
  static Local with(true), without(false);
  return keep_alive ? with : without;
}

void BM_BlockingSend(benchmark::State& state) {
  Local& l = local(true);
  for (auto _ : state) {
    auto r = l.client->send(base::HttpRequest::get("/ping"));
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingSend)->UseRealTime();

// One request per iteration from a coroutine on the runtime, as a command would send it.
void BM_AsyncSend(benchmark::State& state) {
  Local& l = local(state.range(0) != 0);
  for (auto _ : state) {
    auto r = asio::co_spawn(base::Runtime::global().executor(), l.client->async_send(base::HttpRequest::get("/ping")),
                            asio::use_future)
                 .get();
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncSend)->ArgName("keep_alive")->Arg(1)->Arg(0)->UseRealTime();

// Four requests in flight at once on the one multi handle. No more: the fake server's listen
// backlog is five, and a connect beyond it waits for the SYN to be sent again a second later.
void BM_AsyncSendConcurrent(benchmark::State& state) {
  Local& l = local(true);
  constexpr int kInFlight = 4;
  for (auto _ : state) {
    std::vector<std::future<std::expected<base::HttpResponse, base::HttpError>>> pending;
    for (int i = 0; i < kInFlight; ++i) {
      pending.push_back(asio::co_spawn(base::Runtime::global().executor(),
                                       l.client->async_send(base::HttpRequest::get("/ping")), asio::use_future));
    }
    for (auto& p : pending) {
      auto r = p.get();
      if (!r || r->status != 200) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_AsyncSendConcurrent)->UseRealTime();

// Over TLS, a new connection per request as for a host the client has not spoken to yet: each
// handshake verifies the fake's certificate against the trust roots. The bare libcurl run beside
// it loads the same roots once (a reused handle keeps its store) and is the floor.
struct Tls {
  Tls() {
    auto dir = std::filesystem::temp_directory_path() / ("zorvi-bench-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ca_file = dir / "ca.pem";
    ca.write_cert_pem(ca_file);
    auto system = base::read_file("/etc/ssl/certs/ca-certificates.crt");
    bundle_file = dir / "bundle.pem";
    std::ofstream(bundle_file, std::ios::binary) << (system ? *system : std::string()) << "\n" << ca.cert_pem() << "\n";
    server.emplace(testsupport::FakeServerOptions{.tls = ca.issue({"api.example.test"}), .keep_alive = false});
    server->start();
    server->route("GET", "/ping", testsupport::FakeResponse{200, {}, "pong"});
    url = "https://api.example.test:" + std::to_string(server->port()) + "/ping";
    resolve = "api.example.test:" + std::to_string(server->port()) + ":127.0.0.1";
  }
  ~Tls() {
    std::error_code ec;
    std::filesystem::remove_all(ca_file.parent_path(), ec);
  }
  testsupport::TestCertificateAuthority ca;
  std::filesystem::path ca_file, bundle_file;
  std::optional<testsupport::FakeHttpServer> server;
  std::string url, resolve;
};

Tls& tls() {
  static Tls t;
  return t;
}

void BM_AsyncSendTlsNewConnection(benchmark::State& state) {
  Tls& t = tls();
  static base::HttpClient client;
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<std::expected<base::HttpResponse, base::HttpError>>> pending;
    for (int i = 0; i < in_flight; ++i) {
      pending.push_back(asio::co_spawn(base::Runtime::global().executor(),
                                       client.async_send(base::HttpRequest::get(t.url)), asio::use_future));
    }
    for (auto& p : pending) {
      auto r = p.get();
      if (!r || r->status != 200) state.SkipWithError(r ? "unexpected status" : r.error().message.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_AsyncSendTlsNewConnection)->ArgName("in_flight")->Arg(1)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();

void BM_BareCurlTlsNewConnection(benchmark::State& state) {
  Tls& t = tls();
  CURL* h = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, t.resolve.c_str());
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_CAINFO, t.bundle_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A full handshake each time, as the client's fresh handles make.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
      state.SkipWithError("bare request failed");
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(resolve);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlTlsNewConnection)->MeasureProcessCPUTime()->UseRealTime();

// A TLS server that never answers, as a host that takes the connection and then hangs: it
// accepts every connection and reads the client's hello, and says nothing. hang_up() closes them.
class SilentTlsServer {
 public:
  SilentTlsServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the silent server could not listen");
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(listener_);
    watch(wake_);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentTlsServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }
  std::uint16_t port() const { return port_; }
  int hellos() {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  bool wait_for_hellos(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return hellos_ >= n; });
  }
  void hang_up() {
    {
      std::lock_guard lock(mutex_);
      hang_up_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void run() {
    std::vector<epoll_event> events(256);
    std::vector<bool> heard;
    char scratch[16384];
    while (true) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          std::lock_guard lock(mutex_);
          if (stopping_) return;
          if (hang_up_) {
            for (int c : connections_) ::close(c);
            connections_.clear();
            hang_up_ = false;
          }
        } else if (fd == listener_) {
          int c;
          while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            watch(c);
            // A descriptor number comes back after a close: each connection's hello counts once.
            if (heard.size() <= static_cast<std::size_t>(c)) heard.resize(static_cast<std::size_t>(c) + 1);
            heard[static_cast<std::size_t>(c)] = false;
            std::lock_guard lock(mutex_);
            connections_.push_back(c);
          }
        } else {
          ssize_t got = ::read(fd, scratch, sizeof scratch);
          if (got <= 0) {
            std::lock_guard lock(mutex_);
            std::erase(connections_, fd);
            ::close(fd);
            continue;
          }
          if (!heard[static_cast<std::size_t>(fd)]) {
            heard[static_cast<std::size_t>(fd)] = true;
            std::lock_guard lock(mutex_);
            ++hellos_;
            cv_.notify_all();
          }
        }
      }
    }
  }

  int listener_ = -1, epoll_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> connections_;
  int hellos_ = 0;
  bool hang_up_ = false, stopping_ = false;
};

constexpr int kSilentRequests = 1000;

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One program's run in a process of its own, so that neither inherits the other's heap: 1,000
// HTTPS requests to the silent server, measured once every one of them has sent its hello and
// waits. Prints the CPU time and resident memory spent on getting there.
int silent_server_run(bool bare) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2 * kSilentRequests + 64) {
    std::fprintf(stderr, "the run needs %d open files\n", 2 * kSilentRequests + 64);
    return 1;
  }
  SilentTlsServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/ping";
  double rss_before = 0, cpu_before = 0, rss = 0, cpu = 0;
  bool all_waiting = false;
  if (!bare) {
    base::HttpClient client;
    std::vector<std::future<std::expected<base::HttpResponse, base::HttpError>>> pending;
    base::Runtime::global();
    rss_before = resident_mb();
    cpu_before = process_cpu_ms();
    for (int i = 0; i < kSilentRequests; ++i)
      pending.push_back(asio::co_spawn(base::Runtime::global().executor(), client.async_send(base::HttpRequest::get(url)),
                                       asio::use_future));
    all_waiting = server.wait_for_hellos(kSilentRequests);
    cpu = process_cpu_ms() - cpu_before;
    rss = resident_mb() - rss_before;
    server.hang_up();
    for (auto& p : pending) (void)p.get();
  } else {
    // As a libcurl program that loads the trust store once: one multi handle, whose transfers
    // share its cached store. libcurl caches only a CA file, so the CA folder is cleared.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    rss_before = resident_mb();
    cpu_before = process_cpu_ms();
    for (int i = 0; i < kSilentRequests; ++i) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
      curl_multi_add_handle(multi, h);
      handles.push_back(h);
    }
    int running = 0;
    while (true) {
      curl_multi_perform(multi, &running);
      if (server.hellos() >= kSilentRequests) {
        all_waiting = true;
        break;
      }
      if (running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    cpu = process_cpu_ms() - cpu_before;
    rss = resident_mb() - rss_before;
    server.hang_up();
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (CURL* h : handles) {
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
    }
    curl_multi_cleanup(multi);
  }
  if (!all_waiting) {
    std::fprintf(stderr, "only %d of %d requests reached the server\n", server.hellos(), kSilentRequests);
    return 1;
  }
  std::printf("%f %f\n", cpu, rss);
  std::fflush(stdout);
  return 0;
}

struct SilentRunResult {
  double cpu_ms = -1, rss_mb = -1;
};

SilentRunResult spawn_silent_run(const char* which) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2];
  if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  // An environment of its own: the hooks this process sets for the other benchmarks stay here.
  pid_t pid = 0;
  std::chrono::steady_clock::time_point begin;
  int spawned =
      bench::spawn_on_pipes({"/proc/self/exe", std::string("--silent-server-run=") + which}, {}, in, out[1], pid, begin);
  ::close(in);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  SilentRunResult result;
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
  std::istringstream(text) >> result.cpu_ms >> result.rss_mb;
  return result;
}

// 1,000 requests waiting on a host that never answers (a sign-in discovery, say): what getting
// them all under way costs the client against a bare libcurl program, each in a fresh process.
void BM_ThousandWaitingOnASilentServer(benchmark::State& state) {
  using bench::median;
  std::vector<double> client_cpu, bare_cpu, client_rss, bare_rss;
  int n = 0;
  for (auto _ : state) {
    SilentRunResult runs[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare = (turn + n) % 2 == 0;
      runs[bare] = spawn_silent_run(bare ? "bare" : "client");
    }
    if (runs[0].cpu_ms < 0 || runs[1].cpu_ms < 0) {
      state.SkipWithError("a run failed: --silent-server-run=client or =bare alone says why");
      return;
    }
    client_cpu.push_back(runs[0].cpu_ms);
    bare_cpu.push_back(runs[1].cpu_ms);
    client_rss.push_back(runs[0].rss_mb);
    bare_rss.push_back(runs[1].rss_mb);
    ++n;
  }
  state.counters["client_cpu_ms"] = median(client_cpu);
  state.counters["bare_cpu_ms"] = median(bare_cpu);
  state.counters["cpu_ratio"] = median(client_cpu) / median(bare_cpu);
  state.counters["client_rss_mb"] = median(client_rss);
  state.counters["bare_rss_mb"] = median(bare_rss);
  state.counters["rss_ratio"] = median(client_rss) / median(bare_rss);
}
BENCHMARK(BM_ThousandWaitingOnASilentServer)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--silent-server-run=")) return silent_server_run(arg.ends_with("=bare"));
  }
  // The client reads its test hooks once, before its first transfer.
  setenv("ZORVI_TEST_CA_FILE", tls().ca_file.c_str(), 1);
  setenv("ZORVI_TEST_CONNECT_TO", ("api.example.test:" + std::to_string(tls().server->port()) + ":127.0.0.1:" +
                                   std::to_string(tls().server->port())).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
