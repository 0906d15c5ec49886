#pragma once
// The browser tests' names for the shared fake tool (support/fake_tool.h) and coroutine runner.
#include "support/fake_tool.h"
#include "support/run_to_end.h"

namespace zorvi::browser::testing {

using testsupport::FakeCall;
using testsupport::FakeTool;
using testsupport::process_dead;
using testsupport::process_gone;
using testsupport::run_to_end;
using testsupport::split_nul;
using testsupport::write_file;

}  // namespace zorvi::browser::testing
