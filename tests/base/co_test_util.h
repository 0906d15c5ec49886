#pragma once
// Drives coroutines on a single-threaded io_context the test steps by hand, and records how
// each one ended.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>

#include "base/co.h"

namespace zorvi::base::testing {

struct Outcome {
  bool finished = false;
  bool aborted = false;  // ended with operation_aborted
  std::string error;     // any other exception
};

inline Awaitable<void> track(Awaitable<void> op, Outcome* out) {
  try {
    co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      out->aborted = true;
    } else {
      out->error = e.what();
    }
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  out->finished = true;
}

// Keeps what `op` grants (a guard or permit) in `into`, so the test decides when it goes.
template <class G>
Awaitable<void> take(Awaitable<G> op, std::optional<G>* into) {
  into->emplace(co_await std::move(op));
}

template <class T>
Awaitable<void> discard(Awaitable<T> op) {
  (void)co_await std::move(op);
}

struct Loop {
  boost::asio::io_context io;

  CancelHandle spawn(Awaitable<void> task) { return spawn_detached(io, std::move(task)); }
  CancelHandle spawn(Awaitable<void> task, Outcome* out) { return spawn(track(std::move(task), out)); }
  // Runs everything that is ready, without waiting for timers.
  void drain() {
    io.restart();
    io.poll();
  }
};

}  // namespace zorvi::base::testing
