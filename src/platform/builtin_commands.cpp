/*
 * Gathers the services' command tables into one map at construction and runs admitted calls
 * through it. handle() finds the handler by service and command, bundles the request, grants and
 * shared state into a BuiltinCall, and turns a thrown exception into a rejection. The one picked_
 * scope goes to every call, so what a dialog call admits is there for later file-system calls.
 */
#include "platform/builtin_commands.h"

#include <exception>

namespace zorvi::platform {

namespace {
constexpr std::string_view kNoChannel = "channel not found";
constexpr std::string_view kBuiltinFailed = "the command failed";
}

BuiltinCommands::BuiltinCommands(App& app, EventBus& bus) : app_(app), bus_(bus) {
  // emplace keeps the first entry for a repeated (service, command) pair, so a later duplicate has
  // no effect.
  for (auto service : {app_service(), clipboard_service(), deep_link_service(), dialog_service(), event_service(),
                       fs_service(), notification_service(), opener_service(), path_service(), process_service(),
                       webview_service(), window_service()})
    for (const auto& entry : service.commands)
      table_.emplace(std::pair{std::string(service.name), std::string(entry.command)}, entry.handler);
}

BuiltinHandler BuiltinCommands::find(std::string_view service, std::string_view command) const {
  auto it = table_.find(std::pair{std::string(service), std::string(command)});
  return it == table_.end() ? nullptr : it->second;
}

bool BuiltinCommands::handle(std::string service, std::vector<const context::CommandGrant*> grants,
                             CommandRequest& request) {
  // Looked up before anything is moved, so on false the caller can still answer through request.
  BuiltinHandler handler = find(service, request.name);
  if (handler == nullptr) return false;
  BuiltinCall call{app_, bus_, picked_, std::move(service), std::move(grants), std::move(request)};
  // A page's call never ends the process: whatever a handler throws is its call's failure.
  try {
    handler(call);
  } catch (const std::exception& error) {
    // A handler may throw after it has answered; the check prevents a second answer.
    if (!call.reply().answered()) call.reply().reject(error.what());
  } catch (...) {
    if (!call.reply().answered()) call.reply().reject(kBuiltinFailed);
  }
  return true;
}

void BuiltinCommands::channel_fetch(const CommandBody&, ReplyHandle& reply) {
  // No command streams over a channel, so there is never anything to collect.
  reply.reject(kNoChannel);
}

}  // namespace zorvi::platform
