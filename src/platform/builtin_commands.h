#pragma once
// The shell services' own commands ("plugin:<service>|<command>") that the front end uses,
// after the capability decision admitted them.
#include <string>
#include <vector>

#include "context/capability_set.h"
#include "context/dynamic_fs_scope.h"
#include "context/scope_check.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/event_bus.h"

namespace zorvi::platform {

struct BuiltinRequest {
  std::string service;
  std::string command;
  std::vector<const context::CommandGrant*> grants;
  CommandBody body;
  Caller caller;
};

class BuiltinCommands {
 public:
  BuiltinCommands(App& app, EventBus& bus);

  // False when the service has no such command; the channel then answers "Command {} not found".
  bool handle(BuiltinRequest& request, ReplyHandle& reply);
  void channel_fetch(const CommandBody& body, ReplyHandle& reply);

  // Files and folders the user picked in a dialog, admitted to the file-system commands.
  context::DynamicFsScope& picked() { return picked_; }

 private:
  bool event(BuiltinRequest& r, ReplyHandle& reply);
  bool app_info(BuiltinRequest& r, ReplyHandle& reply);
  bool window(BuiltinRequest& r, ReplyHandle& reply);
  bool webview(BuiltinRequest& r, ReplyHandle& reply);
  bool path(BuiltinRequest& r, ReplyHandle& reply);
  bool process(BuiltinRequest& r, ReplyHandle& reply);
  bool clipboard(BuiltinRequest& r, ReplyHandle& reply);
  bool deep_link(BuiltinRequest& r, ReplyHandle& reply);
  bool dialog(BuiltinRequest& r, ReplyHandle& reply);
  bool notification(BuiltinRequest& r, ReplyHandle& reply);
  bool opener(BuiltinRequest& r, ReplyHandle& reply);
  bool fs(BuiltinRequest& r, ReplyHandle& reply);

  context::ScopeVariables scope_variables() const;

  App& app_;
  EventBus& bus_;
  context::DynamicFsScope picked_;
};

}  // namespace zorvi::platform
