#pragma once
// The coroutine type of every awaitable operation here (boost::asio::awaitable on the default
// any_io_executor). The runtime's coroutine helpers are in base/co.h.
#include <boost/asio/awaitable.hpp>

namespace zorvi::base {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace zorvi::base
