// Costs of the coroutine runtime on one thread: starting a coroutine, an uncontended async
// lock, a semaphore acquire and release, and a one-shot value passed to a suspended receiver.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async_mutex.h"
#include "base/co.h"
#include "base/oneshot.h"
#include "base/semaphore.h"

namespace {

using namespace zorvi::base;
namespace asio = boost::asio;

Awaitable<void> nothing() { co_return; }

// co_spawn of an empty coroutine on a plain executor, run to its end.
void BM_CoSpawn(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, nothing(), asio::detached);
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_CoSpawn);

// spawn_detached: a strand, a cancellation signal and a handle besides.
void BM_SpawnDetached(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto handle = spawn_detached(io, nothing());
    io.restart();
    io.run();
    benchmark::DoNotOptimize(handle.done());
  }
}
BENCHMARK(BM_SpawnDetached);

// The benchmark loop runs inside one coroutine so each iteration is one co_await.
Awaitable<void> lock_loop(benchmark::State* state, AsyncMutex* mutex) {
  for (auto _ : *state) {
    auto guard = co_await mutex->async_lock();
    benchmark::DoNotOptimize(guard.owns_lock());
  }
}

void BM_UncontendedAsyncLock(benchmark::State& state) {
  asio::io_context io;
  AsyncMutex mutex;
  asio::co_spawn(io, lock_loop(&state, &mutex), asio::detached);
  io.run();
}
BENCHMARK(BM_UncontendedAsyncLock);

Awaitable<void> acquire_loop(benchmark::State* state, AsyncSemaphore* semaphore) {
  for (auto _ : *state) {
    auto permit = co_await semaphore->async_acquire();
    benchmark::DoNotOptimize(permit.valid());
  }
}

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  asio::io_context io;
  AsyncSemaphore semaphore(4);
  asio::co_spawn(io, acquire_loop(&state, &semaphore), asio::detached);
  io.run();
}
BENCHMARK(BM_SemaphoreAcquireRelease);

Awaitable<void> send_later(OneShotSender<int> tx, int value) {
  // Yield first, so the receiver is suspended when the value arrives.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  tx.send(value);
}

// Each round: the receiver suspends in async_receive, a freshly spawned coroutine sends, the
// receiver resumes with the value. Compare with BM_CoSpawn for the share of the spawn.
Awaitable<void> receive_loop(benchmark::State* state) {
  auto executor = co_await asio::this_coro::executor;
  int round = 0;
  for (auto _ : *state) {
    auto [tx, rx] = make_oneshot<int>();
    asio::co_spawn(executor, send_later(std::move(tx), ++round), asio::detached);
    auto got = co_await rx.async_receive();
    benchmark::DoNotOptimize(got);
  }
}

void BM_OneShotSendToSuspendedReceiver(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, receive_loop(&state), asio::detached);
  io.run();
}
BENCHMARK(BM_OneShotSendToSuspendedReceiver);

}  // namespace

BENCHMARK_MAIN();
