// The crash handlers through the real binary: a stack overflow on a runtime worker, before setup
// has run, still leaves its record in the cache folder, and the process dies of the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "base/file_util.h"
#include "headless_process.h"

namespace zorvi::testing {
namespace {

namespace fs = std::filesystem;

TEST(FatalErrorCapture, AStackOverflowOnAWorkerBeforeSetupLeavesARecord) {
  XdgHome home;
  ::setenv("ZORVI_TEST_OVERFLOW_WORKER", "1", 1);
  auto result = run_client(home, {"--headless"});
  ::unsetenv("ZORVI_TEST_OVERFLOW_WORKER");
  EXPECT_EQ(result.code, 128 + SIGSEGV) << result.err;

  const fs::path folder = home.root() / "cache/com.kandro.desktop/crashes";
  std::vector<fs::path> records;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) records.push_back(it->path());
  ASSERT_EQ(records.size(), 1u) << folder;
  EXPECT_TRUE(records[0].filename().string().starts_with("crash-"));
  auto text = base::read_file(records[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("zorvi-crash 1\nreason SIGSEGV\nsignal 11\nrelease 0.88.17\n")) << *text;
  // Nothing of setup ran: no log folder was made.
  EXPECT_FALSE(fs::exists(home.root() / "data/com.kandro.desktop/logs"));
}

}  // namespace
}  // namespace zorvi::testing
