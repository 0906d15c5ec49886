#pragma once
// What the browser sign-ins share: the provider records the front end sends, opening the
// provider's page in the default browser, and the wait for the redirect on the loopback listener.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts_state.h"
#include "accounts/loopback_listener.h"
#include "accounts/pending_sign_ins.h"
#include "base/awaitable.h"
#include "base/time.h"
#include "platform/app.h"
#include "platform/record_reader.h"

namespace zorvi::accounts {

inline constexpr std::uint64_t kSignInWaitSeconds = 300;

inline constexpr std::string_view kBrowserNotOpened = "Couldn't open the browser: ";
inline constexpr std::string_view kRedirectCarriedError = "Sign-in was cancelled or failed: ";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kSignInTimedOut = "Timed out waiting for sign-in.";

struct GoogleConfig {
  std::string client_id;
  std::string firebase_api_key;
  static platform::ReadResult<GoogleConfig> read_json(const platform::OrderedJson& value);
};

struct MicrosoftConfig {
  std::string client_id;
  std::string firebase_api_key;
  static platform::ReadResult<MicrosoftConfig> read_json(const platform::OrderedJson& value);
};

struct AppleConfig {
  std::string services_id;
  static platform::ReadResult<AppleConfig> read_json(const platform::OrderedJson& value);
};

// What a browser sign-in needs of the application. The commands make it from the App; tests
// make their own browser, clock and window.
struct SignInEnvironment {
  AccountsState& state;
  base::Clock& clock;  // the wait's deadline and each connection's read limit
  std::function<base::Awaitable<std::expected<void, std::string>>(std::string url)> open_page;
  std::function<void()> focus_main_window;
  base::RandomSource random = base::secure_random_bytes;  // verifiers and states
};
SignInEnvironment sign_in_environment(platform::App& app, AccountsState& state);

// Hands the URL to the shell's opener (the system's default handler, never a shell) on the main
// thread; "Couldn't open the browser: {}" with the opener's text.
base::Awaitable<std::expected<void, std::string>> open_sign_in_page(platform::App& app, std::string url);

// The code of the first usable redirect, or the sign-in's failure sentence. Google and Microsoft
// expect no state.
base::Awaitable<std::expected<std::string, std::string>> await_loopback_code(LoopbackListener listener,
                                                                             std::optional<CancelReceiver> cancel,
                                                                             std::uint64_t timeout_seconds,
                                                                             std::optional<std::string> expected_state,
                                                                             base::Clock& clock);

// The answer to one sign-in redirect request, and the outcome once it ends the wait.
LoopbackReply answer_sign_in_redirect(std::string_view request, const std::optional<std::string>& expected_state,
                                      std::optional<std::expected<std::string, std::string>>& outcome);

// The shared middle of Google, Microsoft and single sign-on: binds the listener, registers the
// attempt (handed to `guard`, which the flow keeps to its last step), opens the page `page_url`
// makes for the port and waits for the redirect's code.
base::Awaitable<std::expected<std::string, std::string>> browser_round_trip(
    const SignInEnvironment& env, const std::optional<std::string>& attempt_id,
    std::function<std::string(std::uint16_t port)> page_url, std::optional<std::string> expected_state,
    std::optional<PendingSignInGuard>& guard);

// The code Google and Microsoft send back, with the verifier and redirect address its exchange
// must repeat.
struct PkceCode {
  std::string code;
  std::string verifier;
  std::string redirect_uri;
};

// A browser round trip with a fresh PKCE verifier; `authorization_url` makes the provider's page
// from the redirect address and the verifier's challenge.
base::Awaitable<std::expected<PkceCode, std::string>> pkce_round_trip(
    const SignInEnvironment& env, const std::optional<std::string>& attempt_id,
    std::function<std::string(std::string_view redirect_uri, std::string_view challenge)> authorization_url,
    std::optional<PendingSignInGuard>& guard);

}  // namespace zorvi::accounts
