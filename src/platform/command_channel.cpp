#include "platform/command_channel.h"

#include "base/crypto.h"
#include "base/strcat.h"
#include "context/app_context.h"
#include "context/command_decision.h"
#include "platform/builtin_commands.h"
#include "platform/frontend_address.h"

namespace zorvi::platform {

namespace {
bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

CommandChannel::CommandChannel(App& app, EventBus& bus, DispatchHook dispatch)
    : app_(app),
      dispatch_(std::move(dispatch)),
      invoke_key_(base::to_hex(base::random_bytes(16))),
      builtins_(std::make_unique<BuiltinCommands>(app, bus)) {}

CommandChannel::~CommandChannel() = default;

void CommandChannel::handle(IncomingCall call, ReplySink sink) {
  if (!same_key(call.invoke_key, invoke_key_)) return;

  context::CallOrigin origin = is_local_origin(call.caller.url) ? context::CallOrigin::local()
                                                               : context::CallOrigin::remote(call.caller.url);
  const auto& caps = app_.context().capabilities;
  auto decision = context::decide_call(caps, call.name, call.caller.window_label, call.caller.webview_label, origin);

  ReplyHandle reply(std::move(sink));
  if (auto* refused = std::get_if<context::decision::Refused>(&decision)) {
    reply.reject(refused->message);
    return;
  }
  if (std::holds_alternative<context::decision::ChannelFetch>(decision)) {
    builtins_->channel_fetch(call.body, reply);
    return;
  }
  if (auto* builtin = std::get_if<context::decision::Builtin>(&decision)) {
    BuiltinRequest req{builtin->service, builtin->command, builtin->grants, std::move(call.body), call.caller};
    if (!builtins_->handle(req, reply)) reply.reject(base::fmt(kNotFound, builtin->command));
    return;
  }

  CommandRequest request{call.name, std::move(call.body), std::move(call.headers), call.caller, std::move(reply)};
  if (!dispatch_ || !dispatch_(app_, request)) {
    request.reply.reject(base::fmt(kNotFound, request.name));
  }
}

}  // namespace zorvi::platform
