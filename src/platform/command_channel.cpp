#include "platform/command_channel.h"

#include <exception>

#include "base/crypto.h"
#include "base/strcat.h"
#include "context/app_context.h"
#include "context/command_decision.h"
#include "platform/builtin_commands.h"
#include "platform/frontend_address.h"
#include "platform/json_depth.h"

namespace zorvi::platform {

namespace {
constexpr std::string_view kCallFailed = "the command failed";
}  // namespace

CommandChannel::CommandChannel(App& app, EventBus& bus, DispatchHook dispatch)
    : app_(app),
      dispatch_(std::move(dispatch)),
      invoke_key_(base::to_hex(base::random_bytes(16))),
      builtins_(std::make_unique<BuiltinCommands>(app, bus)) {}

CommandChannel::~CommandChannel() = default;

void CommandChannel::handle(IncomingCall call, ReplySink sink) {
  // Answers exactly once whatever happens below; a handler's exception is its call's failure
  // and never reaches the page's transport or ends the process.
  ReplyHandle reply(std::move(sink));
  try {
    route(std::move(call), reply);
  } catch (const std::exception& error) {
    if (!reply.answered()) reply.reject(error.what());
  } catch (...) {
    if (!reply.answered()) reply.reject(kCallFailed);
  }
}

void CommandChannel::route(IncomingCall call, ReplyHandle& reply) {
  if (const auto* json = std::get_if<OrderedJson>(&call.body); json && nested_deeper_than(*json))
    return reply.reject(kNestedTooDeep);

  bool local = local_pages_.get(call.caller.url, [](std::string_view url) { return is_local_origin(url); });
  context::CallOrigin origin = local ? context::CallOrigin::local() : context::CallOrigin::remote(call.caller.url);
  const auto& caps = app_.context().capabilities;
  auto decision = context::decide_call(caps, call.name, call.caller.window_label, call.caller.webview_label, origin);

  if (auto* refused = std::get_if<context::decision::Refused>(&decision)) return reply.reject(refused->message);
  if (std::holds_alternative<context::decision::ChannelFetch>(decision)) return builtins_->channel_fetch(call.body, reply);
  if (auto* builtin = std::get_if<context::decision::Builtin>(&decision)) {
    CommandRequest request{builtin->command, std::move(call.body), std::move(call.headers), std::move(call.caller),
                           std::move(reply), std::move(call.repeated_keys)};
    if (!builtins_->handle(std::move(builtin->service), std::move(builtin->grants), request)) {
      reply = std::move(request.reply);
      reply.reject(base::fmt(kNotFound, builtin->command));
    }
    return;
  }

  // The decision holds nothing of the call: its name and caller move on with it.
  CommandRequest request{std::move(call.name), std::move(call.body), std::move(call.headers), std::move(call.caller),
                         std::move(reply), std::move(call.repeated_keys)};
  bool taken = false;
  try {
    taken = dispatch_ && dispatch_(app_, request);
  } catch (...) {
    // The dispatcher guards its commands; should anything still escape, the call is answered
    // here, through the request that holds its handle now.
    if (!request.reply.answered()) {
      reply = std::move(request.reply);
    }
    throw;
  }
  if (!taken) request.reply.reject(base::fmt(kNotFound, request.name));
}

}  // namespace zorvi::platform
