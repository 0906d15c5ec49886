// The account and connection commands. The two sync ones read their argument as the finished
// commands will, so that argument failures are already right.
#include "accounts/availability.h"
#include "shell/arguments.h"
#include "shell/command_handlers.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(accounts::kNotAvailable); }
}  // namespace

void cancel_oauth_sign_in(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id, shell::read_argument<std::string>(request, "cancel_oauth_sign_in", "attemptId"));
  not_available(request);
}

void unifiedto_cancel_connect(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id,
                 shell::read_argument<std::string>(request, "unifiedto_cancel_connect", "attemptId"));
  not_available(request);
}

void get_stored_email(App&, CommandRequest& request) { not_available(request); }
void get_stored_api_key(App&, CommandRequest& request) { not_available(request); }
void get_stored_session(App&, CommandRequest& request) { not_available(request); }
void get_stored_profile(App&, CommandRequest& request) { not_available(request); }
void verify_session(App&, CommandRequest& request) { not_available(request); }
void refresh_profile(App&, CommandRequest& request) { not_available(request); }
void auth_send_otp(App&, CommandRequest& request) { not_available(request); }
void auth_login(App&, CommandRequest& request) { not_available(request); }
void auth_request_magic_link(App&, CommandRequest& request) { not_available(request); }
void auth_magic_link(App&, CommandRequest& request) { not_available(request); }
void apple_sign_in(App&, CommandRequest& request) { not_available(request); }
void google_sign_in(App&, CommandRequest& request) { not_available(request); }
void microsoft_sign_in(App&, CommandRequest& request) { not_available(request); }
void sso_sign_in(App&, CommandRequest& request) { not_available(request); }
void sso_discover(App&, CommandRequest& request) { not_available(request); }
void auth_register_session(App&, CommandRequest& request) { not_available(request); }
void auth_sign_out(App&, CommandRequest& request) { not_available(request); }
void auth_abort_login(App&, CommandRequest& request) { not_available(request); }
void unifiedto_connect(App&, CommandRequest& request) { not_available(request); }
void custom_mcp_oauth_connect(App&, CommandRequest& request) { not_available(request); }

}  // namespace zorvi::commands
