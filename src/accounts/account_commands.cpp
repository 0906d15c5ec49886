// The browser sign-in commands: each reads its arguments, builds the sign-in's environment from
// the application and runs its flow.
#include "accounts/accounts_state.h"
#include "accounts/module.h"
#include "accounts/pending_sign_ins.h"
#include "accounts/provider_sign_ins.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using accounts::AccountsState;
using platform::App;
using platform::CommandRequest;

namespace {

// Connects the page's sign-in commands to the account flows. Each sign-in command reads its
// arguments, borrows the accounts state, builds an environment from it, then awaits the provider's
// flow and turns the outcome into one reply. Three of them share this helper, which sends the
// result as JSON or the flow's error as a rejection; the Apple and discovery commands answer for
// themselves because their results have another shape.
void answer_sign_in(CommandRequest& request, const accounts::SignInOutcome& result) {
  if (result) request.reply.resolve(result->to_json());
  else request.reply.reject(result.error());
}

}  // namespace

// Answers with whatever cancel returns, so the page can see its result. The id is read as a
// required argument here, while the sign-in commands that take one treat it as optional.
void cancel_oauth_sign_in(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id, platform::read_argument<std::string>(request, "attemptId"));
  request.reply.resolve(accounts::PendingSignIns::global().cancel(attempt_id));
}

ZORVI_ASYNC_COMMAND(google_sign_in) {
  ZORVI_CO_TRY_READ(request, config, platform::read_argument<accounts::GoogleConfig>(request, "config"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, attempt_id, platform::read_optional_argument<std::string>(request, "attemptId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  // The borrowed state and env are locals of this coroutine, so they stay alive in its frame while
  // the flow is awaited below. Keep them declared outside any inner scope that ends before the
  // co_await.
  accounts::SignInEnvironment env = accounts::sign_in_environment(app, *state);
  // config and attempt_id are moved into the flow and must not be read afterwards. The client
  // secret is passed as a string of its own.
  auto flow = accounts::google_oauth_sign_in(env, std::move(config), dev, std::move(attempt_id),
                                             std::string(accounts::google_client_secret()));
  answer_sign_in(request, co_await std::move(flow));
}

// Takes the same steps as google_sign_in, but its flow gets no client secret.
ZORVI_ASYNC_COMMAND(microsoft_sign_in) {
  ZORVI_CO_TRY_READ(request, config, platform::read_argument<accounts::MicrosoftConfig>(request, "config"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, attempt_id, platform::read_optional_argument<std::string>(request, "attemptId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  accounts::SignInEnvironment env = accounts::sign_in_environment(app, *state);
  auto flow = accounts::microsoft_oauth_sign_in(env, std::move(config), dev, std::move(attempt_id));
  answer_sign_in(request, co_await std::move(flow));
}

// Reads no attemptId, so the page has no id from this command to give to cancel_oauth_sign_in.
ZORVI_ASYNC_COMMAND(apple_sign_in) {
  ZORVI_CO_TRY_READ(request, config, platform::read_argument<accounts::AppleConfig>(request, "config"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  accounts::SignInEnvironment env = accounts::sign_in_environment(app, *state);
  auto flow = accounts::apple_oauth_sign_in(env, std::move(config), dev);
  auto opened = co_await std::move(flow);
  // Success carries null and no sign-in result: the page learns only that the flow finished
  // without an error.
  if (opened) request.reply.resolve(nullptr);
  else request.reply.reject(opened.error());
}

// Takes the email and API key as plain strings in place of a provider's config object; both are
// moved into the flow.
ZORVI_ASYNC_COMMAND(sso_sign_in) {
  ZORVI_CO_TRY_READ(request, email, platform::read_argument<std::string>(request, "email"));
  ZORVI_CO_TRY_READ(request, firebase_api_key, platform::read_argument<std::string>(request, "firebaseApiKey"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, attempt_id, platform::read_optional_argument<std::string>(request, "attemptId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  accounts::SignInEnvironment env = accounts::sign_in_environment(app, *state);
  auto flow = accounts::sso_sign_in(env, std::move(email), std::move(firebase_api_key), dev, std::move(attempt_id));
  answer_sign_in(request, co_await std::move(flow));
}

// Only looks something up for the email, so it needs neither the accounts state nor a sign-in
// environment.
ZORVI_ASYNC_COMMAND(sso_discover) {
  ZORVI_CO_TRY_READ(request, email, platform::read_argument<std::string>(request, "email"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  auto lookup = accounts::sso_discover(std::move(email), dev);
  auto found = co_await std::move(lookup);
  if (found) request.reply.resolve(*found);
  else request.reply.reject(found.error());
}

}  // namespace zorvi::commands
