// The tool-connection commands still to come. The sync one reads its argument as the finished
// command will, so that argument failures are already right.
#include "accounts/availability.h"
#include "platform/arguments.h"
#include "accounts/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(accounts::kNotAvailable); }
}  // namespace

void unifiedto_cancel_connect(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id,
                 platform::read_argument<std::string>(request, "unifiedto_cancel_connect", "attemptId"));
  not_available(request);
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
