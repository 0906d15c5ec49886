/*
 * Carries a browser sign-in from opening the provider's page to a finished session. The round trip
 * binds a loopback listener, registers the attempt for cancelling, opens the page and waits until
 * a redirect, a cancel or the time limit ends it. The PKCE variant wraps that trip and returns the
 * code with the verifier and redirect address used. The last function trades a sign-in token for a
 * session and completes the sign-in. Errors travel back as sentences for the user in the expected
 * values.
 */
#include "accounts/browser_sign_in.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "accounts/loopback_redirect.h"
#include "accounts/provider_sign_ins.h"
#include "accounts/sign_in_completion.h"
#include "accounts/result_pages.h"
#include "base/oneshot.h"
#include "base/strcat.h"

namespace zorvi::accounts {

platform::ReadResult<GoogleConfig> GoogleConfig::read_json(const platform::OrderedJson& value) {
  // The reader is a function-local static: its field table is built on the first call and reused
  // afterwards. Here camel-case JSON keys are tied to the members.
  static const auto reader = platform::RecordReader<GoogleConfig>("GoogleConfig")
                                 .field("clientId", &GoogleConfig::client_id)
                                 .field("firebaseApiKey", &GoogleConfig::firebase_api_key);
  return reader.read(value);
}

platform::ReadResult<MicrosoftConfig> MicrosoftConfig::read_json(const platform::OrderedJson& value) {
  static const auto reader = platform::RecordReader<MicrosoftConfig>("MicrosoftConfig")
                                 .field("clientId", &MicrosoftConfig::client_id)
                                 .field("firebaseApiKey", &MicrosoftConfig::firebase_api_key);
  return reader.read(value);
}

platform::ReadResult<AppleConfig> AppleConfig::read_json(const platform::OrderedJson& value) {
  static const auto reader =
      platform::RecordReader<AppleConfig>("AppleConfig").field("servicesId", &AppleConfig::services_id);
  return reader.read(value);
}

// The result holds references to `state` and its clock, and its callbacks capture `app` by
// reference, so both must outlive every flow that uses it.
SignInEnvironment sign_in_environment(platform::App& app, AccountsState& state) {
  return SignInEnvironment{
      .state = state,
      .clock = state.clock(),
      .open_page = [&app](std::string url) { return open_sign_in_page(app, std::move(url)); },
      .focus_main_window =
          [&app] {
            // Without a window service the sign-in still succeeds; the window is just not brought
            // forward.
            if (auto* windows = app.services().windows) windows->focus_main_window();
          },
  };
}

// Runs the opener on the main thread and brings its status back to this coroutine through a
// one-shot channel. Each failure carries the same prefix, followed by its own reason.
base::Awaitable<std::expected<void, std::string>> open_sign_in_page(platform::App& app, std::string url) {
  constexpr std::string_view kClosing = "the application is closing";
  platform::OpenerService* opener = app.services().opener;
  if (!opener) co_return std::unexpected(base::cat(kBrowserNotOpened, "the opener is not available"));
  auto [sender, receiver] = base::make_oneshot<platform::Status>();
  // std::function needs a copyable callable. Holding the sender through a shared_ptr keeps the
  // lambda copyable whether or not the sender is.
  auto shared = std::make_shared<base::OneShotSender<platform::Status>>(std::move(sender));
  // The desktop opener talks to the session's services, which belong to the main thread.
  std::function<void()> open = [opener, shared, url = std::move(url)] { shared->send(opener->open_url(url)); };
  if (!app.run_on_main_thread(std::move(open))) co_return std::unexpected(base::cat(kBrowserNotOpened, kClosing));
  auto receive = receiver.async_receive();
  auto opened = co_await std::move(receive);
  // Two layers are unwrapped here. An empty outer result means no status arrived, which is
  // reported as the application closing; the inner one is the opener's own failure.
  if (!opened) co_return std::unexpected(base::cat(kBrowserNotOpened, kClosing));
  if (!*opened) co_return std::unexpected(base::cat(kBrowserNotOpened, opened->error()));
  co_return std::expected<void, std::string>{};
}

// Turns one HTTP request into a page for the browser plus a flag telling whether the wait is over.
// The two cases that return true set `outcome` first, and await_loopback_code relies on that.
LoopbackReply answer_sign_in_redirect(std::string_view request, const std::optional<std::string>& expected_state,
                                      std::optional<std::expected<std::string, std::string>>& outcome) {
  RedirectOutcome redirect = read_redirect(request, expected_state);
  switch (redirect.kind) {
    case RedirectOutcome::Kind::Error:
      // The text is copied into the outcome, not moved, because the result page on the next line
      // still shows it.
      outcome = std::unexpected(base::cat(kRedirectCarriedError, redirect.text));
      return LoopbackReply{auth_result_page_response(false, redirect.text), true};
    case RedirectOutcome::Kind::Code:
      outcome = std::move(redirect.text);
      return LoopbackReply{auth_result_page_response(true, {}), true};
    case RedirectOutcome::Kind::NotARedirect: break;
  }
  // Some other request, such as a browser asking for an icon, gets the not-found reply. `outcome`
  // stays unset and the flag is false, so the listener goes on waiting for the real redirect.
  return LoopbackReply{std::string(kLoopbackNotFound), false};
}

base::Awaitable<std::expected<std::string, std::string>> await_loopback_code(LoopbackListener listener,
                                                                             std::optional<CancelReceiver> cancel,
                                                                             std::uint64_t timeout_seconds,
                                                                             std::optional<std::string> expected_state,
                                                                             base::Clock& clock) {
  std::optional<std::expected<std::string, std::string>> outcome;
  // The handler refers to locals of this coroutine. They stay alive because the wait is awaited to
  // its end before the function returns.
  LoopbackHandler handler = [&outcome, &expected_state](std::string_view request) {
    return answer_sign_in_redirect(request, expected_state, outcome);
  };
  auto wait = await_loopback(std::move(listener), std::move(cancel), whole_seconds(timeout_seconds),
                             std::move(handler), clock);
  LoopbackWaitEnd end = co_await std::move(wait);
  switch (end.kind) {
    case LoopbackWaitEnd::Kind::Cancelled: co_return std::unexpected(std::string(kSignInCancelled));
    case LoopbackWaitEnd::Kind::TimedOut: co_return std::unexpected(std::string(kSignInTimedOut));
    case LoopbackWaitEnd::Kind::Failed: co_return std::unexpected(std::move(end.error));
    case LoopbackWaitEnd::Kind::Done: break;
  }
  // Only Done reaches this point. It stands for a handler reply that ended the wait, and such a
  // reply has filled `outcome`, so the dereference depends on that pairing.
  co_return std::move(*outcome);
}

// The order of steps matters. The listener is bound first because the page URL needs its port and
// the redirect must find it listening; the attempt is registered before the page opens, so a
// cancel can already be recorded while the browser starts.
base::Awaitable<std::expected<std::string, std::string>> browser_round_trip(
    const SignInEnvironment& env, const std::optional<std::string>& attempt_id,
    std::function<std::string(std::uint16_t port)> page_url, std::optional<std::string> expected_state,
    std::optional<PendingSignInGuard>& guard) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = bind_auth_loopback(executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  std::optional<CancelReceiver> cancel;
  // If no registration comes back, `cancel` stays empty and the wait can end only by redirect,
  // failure or the 300-second limit. The guard goes to the caller's variable so that the
  // registration can outlast this function and cover the token exchange that follows.
  if (auto registered = PendingSignIns::global().register_attempt(attempt_id)) {
    guard.emplace(std::move(registered->guard));
    cancel.emplace(std::move(registered->cancel));
  }
  std::string url = page_url(listener->port);
  auto open = env.open_page(std::move(url));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto wait = await_loopback_code(std::move(*listener), std::move(cancel), kSignInWaitSeconds,
                                  std::move(expected_state), env.clock);
  co_return co_await std::move(wait);
}

// Draws a verifier, sends only its challenge to the provider's page and returns the verifier
// beside the code, since the later exchange must present it.
base::Awaitable<std::expected<PkceCode, std::string>> pkce_round_trip(
    const SignInEnvironment& env, const std::optional<std::string>& attempt_id,
    std::function<std::string(std::string_view redirect_uri, std::string_view challenge)> authorization_url,
    std::optional<PendingSignInGuard>& guard) {
  auto drawn = random_url_token(env.random);
  if (!drawn) co_return std::unexpected(drawn.error());
  PkceCode result;
  result.verifier = std::move(*drawn);
  // The port is known only once the listener is bound, so the redirect address is filled in from
  // this callback. It writes to `result` by reference, which is valid because the trip is awaited
  // within this function. The stored address is the very one put in the URL, as the exchange must
  // repeat it.
  std::function<std::string(std::uint16_t)> page_url = [&](std::uint16_t port) {
    result.redirect_uri = loopback_redirect_uri(port);
    return authorization_url(result.redirect_uri, pkce_challenge(result.verifier));
  };
  auto trip = browser_round_trip(env, attempt_id, std::move(page_url), std::nullopt, guard);
  auto code = co_await std::move(trip);
  if (!code) co_return std::unexpected(std::move(code.error()));
  result.code = std::move(*code);
  co_return result;
}

base::Awaitable<SignInOutcome> complete_with_sign_in_token(const SignInEnvironment& env,
                                                           const base::HttpClient& client,
                                                           std::string firebase_api_key, std::string sign_in_token,
                                                           std::string auth_base) {
  auto custom = sign_in_with_custom_token(client, std::move(firebase_api_key), std::move(sign_in_token),
                                          env.state.clock());
  auto session = co_await std::move(custom);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The ID token and uid are copied now because the session is moved into the completion below.
  NativeSignInResult result{session->id_token, session->uid};
  // Built first: GCC 12 destroys an aggregate argument made inside co_await twice.
  auto finish = finish_native_sign_in(env.state, std::move(*session), std::move(auth_base), std::nullopt, std::nullopt);
  auto finished = co_await std::move(finish);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Reached only after the completion succeeded, so a failed sign-in does not pull the window
  // forward.
  env.focus_main_window();
  co_return result;
}

}  // namespace zorvi::accounts
