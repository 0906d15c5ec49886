#pragma once
// The shell services' own commands ("plugin:<service>|<command>") that the front end uses,
// after the capability decision admitted them: a table from (service, command) to handler.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "context/dynamic_fs_scope.h"
#include "platform/app.h"
#include "platform/builtins/builtin_call.h"
#include "platform/command.h"
#include "platform/event_bus.h"

namespace zorvi::platform {

class BuiltinCommands {
 public:
  BuiltinCommands(App& app, EventBus& bus);

  // The handler of `command` of `service`; nullptr when the service has no such command (the
  // channel then answers "Command {} not found").
  BuiltinHandler find(std::string_view service, std::string_view command) const;

  // Runs an admitted call; false (with the request untouched) when the service has no such
  // command.
  bool handle(std::string service, std::vector<const context::CommandGrant*> grants, CommandRequest& request);

  void channel_fetch(const CommandBody& body, ReplyHandle& reply);

  context::DynamicFsScope& picked() { return picked_; }

 private:
  App& app_;
  EventBus& bus_;
  context::DynamicFsScope picked_;
  std::map<std::pair<std::string, std::string>, BuiltinHandler, std::less<>> table_;
};

}  // namespace zorvi::platform
