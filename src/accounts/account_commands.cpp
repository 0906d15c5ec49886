// The browser sign-in commands still to come. cancel_oauth_sign_in reads its argument as the
// finished commands will, so that argument failures are already right.
#include "accounts/availability.h"
#include "accounts/pending_sign_ins.h"
#include "platform/arguments.h"
#include "accounts/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(accounts::kNotAvailable); }
}  // namespace

void cancel_oauth_sign_in(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id, platform::read_argument<std::string>(request, "cancel_oauth_sign_in", "attemptId"));
  request.reply.resolve(accounts::PendingSignIns::global().cancel(attempt_id));
}

ZORVI_ASYNC_COMMAND(apple_sign_in) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(google_sign_in) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(microsoft_sign_in) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(sso_sign_in) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(sso_discover) {
  not_available(request);
  co_return;
}
}  // namespace zorvi::commands
