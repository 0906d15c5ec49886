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

#include <future>
#include <memory>
#include <vector>

#include "base/async.h"
#include "base/http.h"
#include "support/fake_http_server.h"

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

}  // namespace

BENCHMARK_MAIN();
