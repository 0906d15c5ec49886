/*
 * Offers each HTTP exchange in a blocking and an awaitable form, both built on
 * http_detail::Transfer, which is prepared, run and then finished. The blocking calls run the easy
 * handle on the calling thread. The awaitable ones put the transfer and all it refers to in a
 * shared AwaitedExchange, hand that to the global CurlMulti and suspend until it reports the end
 * or an abort. The completion is then posted to the coroutine's executor, where finish() turns
 * curl's code into a result or an error.
 */
#include "base/http_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <utility>

#include "base/async.h"
#include "base/http_multi.h"
#include "base/http_transfer.h"
#include "base/strcat.h"
#include "base/url.h"

namespace zorvi::base {
namespace asio = boost::asio;
using http_detail::make_error;

namespace {

// One awaited exchange: everything the easy handle points at, kept alive by the coroutine and,
// while it runs, by the multi handle.
class AwaitedExchange final : public http_detail::MultiTransfer {
 public:
  using Completion = std::move_only_function<void(boost::system::error_code, CURLcode)>;

  // transfer_ is given references to and addresses of the other members, so the object has to stay
  // where it was built; it is created with make_shared and only the pointer is passed around.
  AwaitedExchange(HttpClient client, HttpRequest request, HttpClient::ChunkCallback on_chunk,
                  HttpClient::HeadCallback on_head)
      : client_(std::move(client)),
        request_(std::move(request)),
        on_chunk_(std::move(on_chunk)),
        on_head_(std::move(on_head)),
        transfer_(client_.options(), client_, request_, &on_chunk_, &on_head_) {}

  http_detail::Transfer& transfer() { return transfer_; }
  const HttpRequest& request() const { return request_; }
  CURL* easy() const override { return transfer_.easy(); }
  // Must be called before the exchange is started, since the end may be reported at once.
  void set_completion(Completion completion) { completion_ = std::move(completion); }

  void on_done(CURLcode rc) override { complete({}, rc); }
  // The error code is what the awaiting side sees; the curl code only fills the second argument.
  void on_aborted() override { complete(asio::error::operation_aborted, CURLE_ABORTED_BY_CALLBACK); }

 private:
  // Moves the completion out before calling it. The stored handler keeps the coroutine alive and
  // the coroutine holds this exchange, so leaving it in the member would keep the two alive
  // through each other.
  void complete(boost::system::error_code ec, CURLcode rc) {
    Completion completion = std::move(completion_);
    if (completion) completion(ec, rc);
  }

  HttpClient client_;
  HttpRequest request_;
  HttpClient::ChunkCallback on_chunk_;
  HttpClient::HeadCallback on_head_;
  // Has to stay below the four members above: they are built before it and destroyed after it.
  http_detail::Transfer transfer_;
  Completion completion_;
};

// Suspends until the multi handle is done with the exchange. Cancellation through the awaiting
// coroutine's slot drops the transfer and ends the wait with operation_aborted.
asio::awaitable<CURLcode> run_on_multi(std::shared_ptr<AwaitedExchange> exchange) {
  auto initiate = [exchange](auto handler) {
    // Slot and executor are read from the handler first, because it is moved into the completion
    // below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The work guard keeps the executor from running out of work while the only thing pending is a
    // transfer it does not know about. A handler without an executor of its own gets the global
    // runtime's.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, Runtime::global().executor()));
    exchange->set_completion([handler = std::move(handler), work = std::move(work)](
                                 boost::system::error_code ec, CURLcode rc) mutable {
      // Copied out before `work` is moved into the posted function.
      auto executor = work.get_executor();
      // Resumed on the coroutine's own executor, never inside the strand's curl call.
      asio::post(executor, [handler = std::move(handler), work = std::move(work), ec, rc]() mutable {
        std::move(handler)(ec, rc);
      });
    });
    if (slot.is_connected()) {
      // A weak pointer, so a function left in the slot does not keep a finished exchange alive.
      slot.assign([weak = std::weak_ptr<http_detail::MultiTransfer>(exchange)](asio::cancellation_type) {
        http_detail::CurlMulti::global().abort(weak);
      });
    }
    // Comes last: once started, the transfer may end on another thread before this returns, so the
    // completion and the cancellation hook must already be in place.
    http_detail::CurlMulti::global().start(exchange);
  };
  // use_awaitable turns a set error code into a thrown system_error. A cancelled wait therefore
  // leaves by exception and finish() is not reached.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, CURLcode)>(
      std::move(initiate), asio::use_awaitable);
}

asio::awaitable<std::expected<HttpStreamResult, HttpError>> exchange_awaited(std::shared_ptr<AwaitedExchange> exchange) {
  // A request that cannot be prepared ends here, before any hook is installed or the multi handle
  // is involved.
  if (auto failure = exchange->transfer().prepare()) co_return std::unexpected(std::move(*failure));
  // The wake function is handed over before the transfer starts, so the body's producer can
  // already resume it at the first pause. It holds the exchange weakly and may outlive it.
  if (const auto& on_body_wake = exchange->request().on_body_wake) {
    exchange->transfer().allow_body_pause();
    on_body_wake([weak = std::weak_ptr<http_detail::MultiTransfer>(exchange)] { http_detail::CurlMulti::global().resume(weak); });
  }
  // Pausing the receiving side needs both hooks: receive_held and on_receive_wake. With only one
  // of them set, receiving is not made pausable.
  if (const auto& on_receive_wake = exchange->request().on_receive_wake; on_receive_wake && exchange->request().receive_held) {
    exchange->transfer().allow_receive_pause();
    on_receive_wake([weak = std::weak_ptr<http_detail::MultiTransfer>(exchange)] { http_detail::CurlMulti::global().resume(weak); });
  }
  CURLcode rc = co_await run_on_multi(exchange);
  co_return exchange->transfer().finish(rc);
}

// Takes the body only after the exchange has finished; on an error, whatever had arrived is
// dropped with the exchange.
asio::awaitable<std::expected<HttpResponse, HttpError>> collect_awaited(std::shared_ptr<AwaitedExchange> exchange) {
  auto result = co_await exchange_awaited(exchange);
  if (!result) co_return std::unexpected(std::move(result.error()));
  HttpResponse response;
  response.status = result->head.status;
  response.reason = std::move(result->head.reason);
  response.headers = std::move(result->head.headers);
  response.url = std::move(result->head.url);
  response.body = exchange->transfer().take_body();
  co_return response;
}

}  // namespace

bool is_https_address(const Url& url) {
#if defined(ZORVI_TEST_HOOKS)
  // Only in builds with test hooks: plain http is accepted for the literal IPv4 host 127.0.0.1.
  // The name "localhost" does not match, as its host kind is not Ipv4.
  if (url.scheme() == "http" && url.host_kind() == Url::HostKind::Ipv4 && url.host() == "127.0.0.1") return true;
#endif
  return url.scheme() == "https";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// A leading '/' selects joining with base_url, whose trailing slashes are dropped first: "/v1//"
// and "/users" give "/v1/users". Without a base such a path is a Builder error.
std::expected<std::string, HttpError> HttpClient::resolve_url(std::string_view url) const {
  std::string text;
  if (!url.empty() && url.front() == '/') {
    if (options_.base_url.empty()) {
      return std::unexpected(make_error(HttpErrorKind::Builder, "a path needs a base address", std::string(url)));
    }
    std::string_view base = options_.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    text = cat(base, url);
  } else {
    text = std::string(url);
  }
  auto parsed = Url::parse(text);
  if (!parsed) return std::unexpected(make_error(HttpErrorKind::Builder, parsed.error(), text));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(make_error(HttpErrorKind::Builder, "URL scheme is not allowed", parsed->href()));
  }
  std::string href = parsed->href();
  if (std::size_t hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}


// Blocks the calling thread until the transfer ends, so a coroutine should await async_send()
// instead.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  http_detail::Transfer transfer(options_, *this, request, nullptr, nullptr);
  if (auto failure = transfer.prepare()) return std::unexpected(std::move(*failure));
  auto result = transfer.finish(http_detail::curl().easy_perform(transfer.easy()));
  if (!result) return std::unexpected(std::move(result.error()));
  HttpResponse response;
  response.status = result->head.status;
  response.reason = std::move(result->head.reason);
  response.headers = std::move(result->head.headers);
  response.url = std::move(result->head.url);
  response.body = transfer.take_body();
  return response;
}

// The callbacks are passed by address and need to live only until this call returns.
std::expected<HttpStreamResult, HttpError> HttpClient::send_streamed(const HttpRequest& request,
                                                                     const ChunkCallback& on_chunk,
                                                                     const HeadCallback& on_head) const {
  http_detail::Transfer transfer(options_, *this, request, &on_chunk, &on_head);
  if (auto failure = transfer.prepare()) return std::unexpected(std::move(*failure));
  return transfer.finish(http_detail::curl().easy_perform(transfer.easy()));
}

// Both build the exchange before returning: it holds a copy of the client, so the awaitable may
// outlive this object.
asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::async_send(HttpRequest request) const {
  // The request is moved into the exchange, so the caller need not keep it. An asio awaitable is
  // lazy: nothing is sent until it is awaited.
  return collect_awaited(std::make_shared<AwaitedExchange>(*this, std::move(request), ChunkCallback(), HeadCallback()));
}

asio::awaitable<std::expected<HttpStreamResult, HttpError>> HttpClient::async_send_streamed(
    HttpRequest request, ChunkCallback on_chunk, HeadCallback on_head) const {
  // Unlike send_streamed(), this moves the callbacks into the exchange, but whatever they capture
  // by reference must still outlive the wait.
  return exchange_awaited(std::make_shared<AwaitedExchange>(*this, std::move(request), std::move(on_chunk), std::move(on_head)));
}

}  // namespace zorvi::base
