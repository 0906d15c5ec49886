// The account and connection commands still to come. The two sync ones read their argument as
// the finished commands will, so that argument failures are already right.
#include "accounts/availability.h"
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
  not_available(request);
}

void unifiedto_cancel_connect(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id,
                 platform::read_argument<std::string>(request, "unifiedto_cancel_connect", "attemptId"));
  not_available(request);
}

ZORVI_ASYNC_COMMAND(auth_send_otp) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(auth_login) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(auth_request_magic_link) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(auth_magic_link) {
  not_available(request);
  co_return;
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
ZORVI_ASYNC_COMMAND(auth_register_session) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(auth_sign_out) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(unifiedto_connect) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(custom_mcp_oauth_connect) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
