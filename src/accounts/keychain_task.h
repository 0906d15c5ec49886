#pragma once
// Runs one blocking credential-store call on the runtime's blocking pool and awaits it. A call
// that ends abnormally is "Keychain task failed: " and the runtime's description.
//
// Give it closures that capture pointers only (to the store, and to values in the awaiting
// frame, which outlives the call): GCC 12 relocates closure temporaries of a co_await without
// running their move constructors, which breaks captured strings.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <expected>
#include <string>
#include <type_traits>

#include "accounts/session_error.h"
#include "base/co.h"

namespace zorvi::accounts {

template <class F>
auto keychain_task(F fn) -> base::Awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, std::string>;
  std::string failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await base::run_blocking(std::move(fn));
      co_return Result{};
    } else {
      co_return Result(co_await base::run_blocking(std::move(fn)));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Result(std::unexpect, std::string(kKeychainTaskFailed) + failure);
}

}  // namespace zorvi::accounts
