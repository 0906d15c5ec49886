#pragma once
// Runs one call through the dispatcher and returns its reply (waiting for an async one).
#include <string>

#include "fake_app.h"
#include "app/modules.h"

namespace zorvi::shell::testing {

struct CallResult {
  bool dispatched = false;
  platform::Reply reply;

  bool ok() const { return reply.ok; }
  const OrderedJson& value() const { return json_of(reply); }
  std::string error() const { return json_of(reply).is_string() ? json_of(reply).get<std::string>() : json_of(reply).dump(); }
};

inline CallResult call(FakeApp& app, std::string name, platform::CommandBody body = OrderedJson::object()) {
  ReplyBox box;
  auto request = make_request(std::move(name), std::move(body), box);
  CallResult result;
  result.dispatched = app::dispatch_command(app, request);
  if (result.dispatched) result.reply = box.wait();
  return result;
}

}  // namespace zorvi::shell::testing
