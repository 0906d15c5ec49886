/*
 * Answers the requests that reach an attempt's loopback listener and turns the end of the wait
 * into a callback or an error sentence. await_connection_callback hands await_loopback a handler
 * that calls answer_connection_request for a request, and the two share one optional through which
 * the callback comes back. A request with a bad state or nothing to do is answered without filling
 * it.
 */
#include "accounts/connection_listener.h"

#include "accounts/loopback_redirect.h"
#include "accounts/result_pages.h"

namespace zorvi::accounts {

LoopbackReply answer_connection_request(std::string_view request, std::string_view expected_state,
                                        ResultPageSet pages, std::optional<ConnectionCallback>& callback) {
  ConnectionRequest read = read_connection_request(request, expected_state);
  switch (read.kind) {
    case ConnectionRequest::Kind::InvalidState:
      return LoopbackReply{std::string(kInvalidOAuthStateAnswer), false};
    case ConnectionRequest::Kind::NothingToDo:
      return LoopbackReply{std::string(kLoopbackNotFound), false};
    case ConnectionRequest::Kind::Callback:
      break;
  }
  const auto* failed = std::get_if<ConnectionFailed>(&*read.callback);
  bool success = failed == nullptr;
  ResultPageText text = result_page_text(pages, success);
  std::string page =
      render_integration_result_page(success, text.title, text.subtitle, failed ? std::string_view(failed->error) : "");
  // Moved only after the page is rendered, because failed points into read.callback.
  callback = std::move(read.callback);
  return LoopbackReply{result_page_response(page), true};
}

base::Awaitable<CallbackResult> await_connection_callback(LoopbackListener listener,
                                                          std::optional<CancelReceiver> cancel,
                                                          std::string expected_state, std::chrono::seconds limit,
                                                          ResultPageSet pages, base::Clock& clock) {
  // Shared ownership, since the handler is moved into the wait while this coroutine still reads
  // the result afterwards.
  auto callback = std::make_shared<std::optional<ConnectionCallback>>();
  LoopbackHandler handler = [callback, state = std::move(expected_state), pages](std::string_view request) {
    return answer_connection_request(request, state, pages, *callback);
  };
  auto wait = await_loopback(std::move(listener), std::move(cancel), limit, std::move(handler), clock);
  LoopbackWaitEnd end = co_await std::move(wait);
  switch (end.kind) {
    case LoopbackWaitEnd::Kind::Done:
      // The double dereference needs a filled optional. That holds because
      // answer_connection_request stores the callback on the same path that returns the true flag.
      co_return std::move(**callback);
    case LoopbackWaitEnd::Kind::Failed:
      co_return std::unexpected(std::move(end.error));
    case LoopbackWaitEnd::Kind::Cancelled:
      co_return std::unexpected(std::string(kConnectionCancelled));
    case LoopbackWaitEnd::Kind::TimedOut:
      break;
  }
  co_return std::unexpected(std::string(kConnectionTimedOut));
}

CancelPoll poll_cancel(std::optional<CancelReceiver>& cancel) {
  if (!cancel) return CancelPoll::Waiting;
  auto got = cancel->try_take();
  if (got) return CancelPoll::Cancelled;
  // A closed receiver is dropped here because the later wait would take it for a cancel.
  if (got.error() == base::RecvError::Closed) cancel.reset();
  return CancelPoll::Waiting;
}

}  // namespace zorvi::accounts
