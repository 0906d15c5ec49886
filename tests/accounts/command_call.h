#pragma once
// Calls an accounts command through the dispatcher and returns its answer.
#include <ostream>

#include "accounts/accounts_fixture.h"
#include "accounts/module.h"
#include "platform/headless_fixture.h"
#include "support/command_call.h"

namespace zorvi::accounts::testing {

struct Answer {
  bool ok = false;
  platform::Json value;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "error ") << a.value.dump();
  }
};

// Through the dispatcher, on its strands, as the client runs the accounts commands.
inline Answer call_command(platform::App& app, const char* name, platform::Json args) {
  auto result = testsupport::call_command(app, testsupport::module_commands<kModule>(), name, std::move(args));
  if (!result.dispatched) {
    ADD_FAILURE() << "no command " << name;
    return {};
  }
  return Answer{result.ok(), result.value()};
}

// An accounts state on a headless application.
class AccountsCommandsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    app = platform::testing::make_headless(platform::AppBuilder{}, output);
    app->state().manage(state);
  }
  Answer call(const char* name, platform::Json args) { return call_command(*app, name, std::move(args)); }

  platform::testing::CapturedOutput output;
  std::shared_ptr<platform::headless::HeadlessApp> app;
};

}  // namespace zorvi::accounts::testing
