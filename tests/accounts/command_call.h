#pragma once
// Calls an accounts command as the dispatcher would and returns its answer.
#include <future>
#include <ostream>

#include "accounts/accounts_fixture.h"
#include "accounts/module.h"
#include "platform/headless_fixture.h"

namespace zorvi::accounts::testing {

struct Answer {
  bool ok = false;
  platform::OrderedJson value;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "error ") << a.value.dump();
  }
};

inline Answer call_command(platform::App& app, const char* name, platform::OrderedJson args) {
  platform::AsyncHandler handler = nullptr;
  for (const auto& entry : kCommands)
    if (entry.name == name) handler = entry.async;
  if (!handler) {
    ADD_FAILURE() << "no command " << name;
    return {};
  }
  std::promise<Answer> answered;
  platform::CommandRequest request;
  request.name = name;
  request.body = std::move(args);
  request.reply = platform::ReplyHandle([&](platform::Reply reply) {
    answered.set_value(Answer{reply.ok, std::get<platform::OrderedJson>(reply.value)});
  });
  boost::asio::co_spawn(base::Runtime::global().executor(), handler(app, request), boost::asio::use_future).get();
  return answered.get_future().get();
}

// An accounts state on a headless application.
class AccountsCommandsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    app = platform::testing::make_headless(platform::AppBuilder{}, output);
    app->state().manage(state);
  }
  Answer call(const char* name, platform::OrderedJson args) { return call_command(*app, name, std::move(args)); }

  platform::testing::CapturedOutput output;
  std::shared_ptr<platform::headless::HeadlessApp> app;
};

}  // namespace zorvi::accounts::testing
