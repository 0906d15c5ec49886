#pragma once
// The platform tests' names for the shared test application (support/headless_test_app.h).
#include "support/headless_test_app.h"

namespace zorvi::platform::testing {

using testsupport::CapturedOutput;

inline std::shared_ptr<headless::HeadlessApp> make_headless(AppBuilder builder, CapturedOutput& out,
                                                            std::vector<std::string> args = {"zorvi-desktop"}) {
  return testsupport::make_headless_app(std::move(builder), out.file(), std::move(args));
}

}  // namespace zorvi::platform::testing
