// Tool connections and custom tool-server sign-ins, and cancelling either while it waits.

#include "accounts/accounts_state.h"
#include "accounts/browser_sign_in.h"
#include "accounts/custom_mcp.h"
#include "accounts/module.h"
#include "accounts/pending_connections.h"
#include "accounts/tool_connection.h"
#include "base/strcat.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {

// Both connect commands get their environment here, and with it the same global registry, which is
// why one cancel command can serve both. It holds plain pointers to app and state, so both must
// outlive the attempt and its callbacks. The random source is not set and keeps its default,
// base::secure_random_bytes.
accounts::ConnectionEnvironment environment(App& app, accounts::AccountsState& state) {
  App* owner = &app;
  return accounts::ConnectionEnvironment{
      .accounts = &state,
      .registry = &accounts::PendingConnections::global(),
      .clock = &state.clock(),
      .open_page = [owner](std::string url) { return accounts::open_sign_in_page(*owner, std::move(url)); },
      .focus_main_window =
          [owner] {
            // The windows service may be null, in which case bringing the window forward is
            // skipped.
            if (auto* windows = owner->services().windows) windows->focus_main_window();
          },
      .start_background =
          [](base::Awaitable<void> task) { base::spawn_detached(base::Runtime::global().io_context(), std::move(task)); },
  };
}

// "body" may be any JSON value, null included; only a missing key is the caller's mistake.
std::expected<platform::OrderedJson, std::string> read_any_argument(const CommandRequest& request, std::string_view key) {
  // Two levels of absence meet here. A null pointer means the key is missing and becomes an
  // invalid-arguments error, while a JSON null arrives as a valid pointer to a null value and is
  // returned like any other.
  std::string_view command = request.name;
  auto value = platform::argument_value(request, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr)
    return std::unexpected(platform::invalid_args(key, command, base::fmt(platform::kMissingKey, command, key)));
  return **value;
}

}  // namespace

// Resolves with whatever the registry's cancel returns. The waiting command gives its own answer
// through its own request, so this one does not wait for that attempt to end.
void unifiedto_cancel_connect(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, attempt_id,
                 platform::read_argument<std::string>(request, "attemptId"));
  request.reply.resolve(accounts::PendingConnections::global().cancel(attempt_id));
}

ZORVI_ASYNC_COMMAND(unifiedto_connect) {
  accounts::ToolConnectionArgs args;
  ZORVI_CO_TRY_READ(request, integration_type, platform::read_argument<std::string>(request, "integrationType"));
  ZORVI_CO_TRY_READ(request, agent_id, platform::read_optional_argument<std::string>(request, "agentId"));
  ZORVI_CO_TRY_READ(request, api_base, platform::read_argument<std::string>(request, "apiBase"));
  ZORVI_CO_TRY_READ(request, org_id, platform::read_optional_argument<std::string>(request, "orgId"));
  ZORVI_CO_TRY_READ(request, user_scope, platform::read_optional_argument<bool>(request, "userScope"));
  ZORVI_CO_TRY_READ(request, attempt_id, platform::read_optional_argument<std::string>(request, "attemptId"));
  ZORVI_CO_TRY_READ(request, replaces,
                    platform::read_optional_argument<std::string>(request, "replacesConnectionId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<accounts::AccountsState>(app, request, "state"));
  args.integration_type = std::move(integration_type);
  args.agent_id = std::move(agent_id);
  args.api_base = std::move(api_base);
  args.org_id = std::move(org_id);
  // A missing userScope counts as false.
  args.user_scope = user_scope.value_or(false);
  args.attempt_id = std::move(attempt_id);
  args.replaces_connection_id = std::move(replaces);

  // The awaitable is built in its own statement before the co_await, because GCC 12 destroys an
  // aggregate argument made inside a co_await expression twice. Keep the two statements apart.
  auto connect = accounts::connect_tool(environment(app, *state), std::move(args));
  auto result = co_await std::move(connect);
  if (!result) {
    request.reply.reject(result.error());
    co_return;
  }
  request.reply.resolve(accounts::to_json(*result));
}

ZORVI_ASYNC_COMMAND(custom_mcp_oauth_connect) {
  accounts::CustomMcpArgs args;
  ZORVI_CO_TRY_READ(request, api_base, platform::read_argument<std::string>(request, "apiBase"));
  ZORVI_CO_TRY_READ(request, api_key, platform::read_optional_argument<std::string>(request, "apiKey"));
  ZORVI_CO_TRY_READ(request, start_path, platform::read_argument<std::string>(request, "startPath"));
  // Read without a type so that a null or a non-object gets past this point. check_mcp_start_body
  // turns those down later, so "body": null ends in the kMcpNotStarted sentence and not in an
  // argument error.
  ZORVI_CO_TRY_READ(request, body, read_any_argument(request, "body"));
  ZORVI_CO_TRY_READ(request, attempt_id, platform::read_optional_argument<std::string>(request, "attemptId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<accounts::AccountsState>(app, request, "state"));
  args.api_base = std::move(api_base);
  args.api_key = std::move(api_key);
  args.start_path = std::move(start_path);
  args.body = std::move(body);
  args.attempt_id = std::move(attempt_id);

  auto connect = accounts::connect_custom_mcp(environment(app, *state), std::move(args));
  auto result = co_await std::move(connect);
  // Only the error side of the result rejects. A sign-in the service refused, or a start request
  // answered with a status outside 200 to 299, is an outcome value, so it resolves and the front
  // end tells them apart by the "outcome" member.
  if (!result) {
    request.reply.reject(result.error());
    co_return;
  }
  request.reply.resolve(accounts::to_json(*result));
}

}  // namespace zorvi::commands
