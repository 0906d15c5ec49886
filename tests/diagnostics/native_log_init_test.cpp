// The log as setup starts it: the facade's receiver, the writer thread and the files. The
// facade takes one receiver per process, so everything runs in one test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "diag_test_util.h"
#include "support/temp_dir.h"
#include "diagnostics/native_log.h"

namespace zorvi::diag {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// The writer is a background thread: wait (bounded) until it has written `lines` lines.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t lines) {
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 500; ++attempt) {
    out.clear();
    std::string content = testing::read_file(file);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) break;
      out.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// Strips the time stamp, after checking its form.
std::string without_stamp(const std::string& line) {
  EXPECT_GE(line.size(), 25u);
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[23], 'Z');
  EXPECT_EQ(line[24], ' ');
  return line.substr(25);
}

TEST(NativeLogInit, FacadeEventsAndDirectLinesReachTheFile) {
  write_native_log_line("WARN", "before start");  // nowhere to go yet

  TempDir dir;
  const fs::path logs = dir.path() / "local" / "logs";
  init_native_log(logs);

  ZLOG_INFO("zorvi_desktop_app::setup", "key api_ABCDEFGHIJKLMNOP1 in use");
  ZLOG_INFO("hyper::client", "not ours");
  ZLOG_WARN("hyper::client", "ours to warn about");
  ZLOG_DEBUG("zorvi_desktop_app::setup", "too verbose");
  ZLOG_ERROR_F("zorvi_desktop_app::files", log::fields(log::field("path", "/tmp/x")), "copy failed");
  write_native_log_line("WARN", "direct line keeps api_ABCDEFGHIJKLMNOP1");

  auto lines = wait_for_lines(logs / "zorvi.log", 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(without_stamp(lines[0]), "INFO key [redacted] in use");
  EXPECT_EQ(without_stamp(lines[1]), "WARN ours to warn about");
  EXPECT_EQ(without_stamp(lines[2]), "ERROR copy failed");
  EXPECT_EQ(without_stamp(lines[3]), "WARN direct line keeps api_ABCDEFGHIJKLMNOP1");

  // A second start cannot take the facade: it says so, and the notice reaches the first log.
  TempDir other;
  ::testing::internal::CaptureStderr();
  init_native_log(other.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string(kNativeLogPrefix) + std::string(kReceiverTakenNotice) + "\n");
  lines = wait_for_lines(logs / "zorvi.log", 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(without_stamp(lines[4]), "WARN " + std::string(kReceiverTakenNotice));
}

}  // namespace
}  // namespace zorvi::diag
