#pragma once
// The responder a tool connection or custom tool-server sign-in runs on its attempt's loopback
// listener, and the wait that races it against the attempt's cancel signal and time limit.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/connection_callback.h"
#include "accounts/loopback_listener.h"
#include "accounts/pending_sign_ins.h"
#include "base/awaitable.h"
#include "base/time.h"

namespace zorvi::accounts {

inline constexpr std::string_view kConnectionCancelled = "Connection cancelled.";
inline constexpr std::string_view kConnectionTimedOut = "Timed out waiting for the tool to connect.";
inline constexpr std::chrono::seconds kConnectionWaitLimit{300};

using CallbackResult = std::expected<ConnectionCallback, std::string>;

// The answer to one request on the listener, and the callback once a redirect ends the wait.
LoopbackReply answer_connection_request(std::string_view request, std::string_view expected_state,
                                        ResultPageSet pages, std::optional<ConnectionCallback>& callback);

// The listener is closed when the wait ends, however it ends. A cancel seen together with a
// redirect wins; a signal closed because another attempt took the id cancels too.
base::Awaitable<CallbackResult> await_connection_callback(LoopbackListener listener,
                                                          std::optional<CancelReceiver> cancel,
                                                          std::string expected_state, std::chrono::seconds limit,
                                                          ResultPageSet pages, base::Clock& clock);

// Before the browser opens the signal is only looked at: sent means the front end cancelled;
// closed (another attempt took the id) drops it, and the attempt goes on without one.
enum class CancelPoll { Cancelled, Waiting };
CancelPoll poll_cancel(std::optional<CancelReceiver>& cancel);

}  // namespace zorvi::accounts
