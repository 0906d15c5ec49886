#pragma once
// Runs one call through the application's dispatcher and returns its reply (waiting for an async one).
#include <string>

#include "fake_app.h"
#include "app/modules.h"
#include "support/command_call.h"

namespace zorvi::shell::testing {

using testsupport::CallResult;

inline CallResult call(FakeApp& app, std::string name, platform::CommandBody body = Json::object()) {
  return testsupport::call_command(app, app::modules().commands, std::move(name), std::move(body));
}

}  // namespace zorvi::shell::testing
