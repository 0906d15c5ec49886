#pragma once
// Runs a coroutine on the global runtime the way the dispatcher runs a command: on a strand of
// its own, from a test thread that waits for the result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

#include "base/async.h"
#include "base/awaitable.h"

namespace zorvi::testsupport {

// Starts `work` and hands back its future, for a test that does something while it runs.
template <class T>
std::future<T> start_on_runtime(base::Awaitable<T> work) {
  auto strand = boost::asio::make_strand(base::Runtime::global().executor());
  return boost::asio::co_spawn(strand, std::move(work), boost::asio::use_future);
}

// Runs `work` to its end and gives its result; what it throws is thrown here.
template <class T>
T run_to_end(base::Awaitable<T> work) {
  return start_on_runtime(std::move(work)).get();
}

}  // namespace zorvi::testsupport
