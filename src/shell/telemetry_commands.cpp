// The two commands with which the front end feeds error tracking: who is signed in, and
// whether developer mode is on.
#include <optional>
#include <string>

#include "diagnostics/telemetry_user.h"
#include "platform/arguments.h"
#include "shell/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::read_argument;
using platform::read_optional_argument;

void set_telemetry_user(App&, CommandRequest& request) {
  // Every argument is read before anything changes, so a mistyped one changes nothing.
  ZORVI_TRY_READ(request, user_id, read_optional_argument(request, "userId"));
  ZORVI_TRY_READ(request, email_hash, read_optional_argument(request, "emailHash"));
  ZORVI_TRY_READ(request, org_id, read_optional_argument(request, "orgId"));
  if (user_id) {
    diag::store_telemetry_user(diag::TelemetryUser{std::move(*user_id), std::move(email_hash), std::move(org_id)});
  } else {
    diag::store_telemetry_user(std::nullopt);
  }
  request.reply.resolve(nullptr);
}

void set_telemetry_dev_mode(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, dev, read_argument<bool>(request, "dev"));
  diag::set_telemetry_dev_mode(dev);
  request.reply.resolve(nullptr);
}

}  // namespace zorvi::commands
