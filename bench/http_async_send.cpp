// A local GET: requests per second through the awaitable async_send (one coroutine awaiting one
// request at a time, and many in flight) against the blocking send. The blocking send makes a new easy handle, so a new connection, per request;
// the "new_connection" run of async_send makes the server close every connection so the two
// compare like for like, and the keep-alive run shows what the multi handle's reuse adds.
#include <benchmark/benchmark.h>

// GCC 12 flags any_io_executor's type-erased comparison under -Wnull-dereference when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#pragma GCC diagnostic pop

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>

#include "base/async.h"
#include "base/http.h"
#include "base/file_util.h"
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

}  // namespace

int main(int argc, char** argv) {
  // The client reads its test hooks once, before its first transfer.
  setenv("ZORVI_TEST_CA_FILE", tls().ca_file.c_str(), 1);
  setenv("ZORVI_TEST_CONNECT_TO", ("api.example.test:" + std::to_string(tls().server->port()) + ":127.0.0.1:" +
                                   std::to_string(tls().server->port())).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
