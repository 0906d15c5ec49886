#pragma once
// One admitted call of a shell service's own command, and the table entry that handles it.
// Handlers read their arguments with the same readers as the application's commands, so a
// wrongly typed argument is answered with the reader's text, never thrown.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/capability_set.h"
#include "context/dynamic_fs_scope.h"
#include "platform/app.h"
#include "platform/arguments.h"
#include "platform/command.h"
#include "platform/event_bus.h"

namespace zorvi::platform {

struct BuiltinCall {
  App& app;
  EventBus& bus;
  // Files and folders the user picked in a dialog, admitted to the file-system commands.
  context::DynamicFsScope& picked;
  std::string service;
  // The grants that admitted the call, in table order.
  std::vector<const context::CommandGrant*> grants;
  // name: the command part alone, as the readers' texts name it.
  CommandRequest request;

  const std::string& command() const { return request.name; }
  ReplyHandle& reply() { return request.reply; }
};

using BuiltinHandler = void (*)(BuiltinCall& call);

struct BuiltinEntry {
  std::string_view command;
  BuiltinHandler handler;
};

struct BuiltinService {
  std::string_view name;
  std::span<const BuiltinEntry> commands;
};

// One per service, each in its own file under builtins/.
BuiltinService app_service();
BuiltinService clipboard_service();
BuiltinService deep_link_service();
BuiltinService dialog_service();
BuiltinService event_service();
BuiltinService fs_service();
BuiltinService notification_service();
BuiltinService opener_service();
BuiltinService path_service();
BuiltinService process_service();
BuiltinService webview_service();
BuiltinService window_service();

// The value of a required or optional argument; on failure the call is answered and the handler
// returns.
#define ZORVI_BUILTIN_ARG(call, var, T, key) \
  ZORVI_TRY_READ((call).request, var, ::zorvi::platform::read_argument<T>((call).request, (call).command(), key))
#define ZORVI_BUILTIN_OPTIONAL_ARG(call, var, T, key) \
  ZORVI_TRY_READ((call).request, var,                   \
                 ::zorvi::platform::read_optional_argument<T>((call).request, (call).command(), key))

// Answers a service's outcome: null or the value on success, the message on failure.
template <class T>
void answer_status(ReplyHandle& reply, const std::expected<T, std::string>& result) {
  if (!result) return reply.reject(result.error());
  if constexpr (std::is_same_v<T, void>) reply.resolve(nullptr);
  else reply.resolve(OrderedJson(*result));
}

}  // namespace zorvi::platform
