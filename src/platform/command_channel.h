#pragma once
// Every message a page sends passes here: origin, the capability decision, then either a built-in
// service or the application's dispatcher. The invocation key is the transport's to check.
#include <string>

#include "platform/builder.h"
#include "platform/command.h"
#include "platform/event_bus.h"
#include "platform/recent_memo.h"

namespace zorvi::platform {

class BuiltinCommands;

struct IncomingCall {
  std::string name;
  CommandBody body = OrderedJson::object();
  Headers headers;
  Caller caller;
  std::vector<std::string> repeated_keys = {};  // see CommandRequest
};

class CommandChannel {
 public:
  static constexpr std::string_view kNotFound = "Command {} not found";

  CommandChannel(App& app, EventBus& bus, DispatchHook dispatch);
  ~CommandChannel();

  // The key the shell hands only to its own pages. A transport that pages reach drops every
  // message without it, unanswered, before it comes here.
  const std::string& invoke_key() const { return invoke_key_; }

  // Answers through `sink` exactly once.
  void handle(IncomingCall call, ReplySink sink);

  BuiltinCommands& builtins() { return *builtins_; }

 private:
  void route(IncomingCall call, ReplyHandle& reply);

  App& app_;
  DispatchHook dispatch_;
  std::string invoke_key_;
  std::unique_ptr<BuiltinCommands> builtins_;
  RecentMemo<bool> local_pages_;  // is_local_origin of the calling pages
};

}  // namespace zorvi::platform
