// Fatal program errors: the real handler in a dying child process, its record, and the fatal
// event a later run sends for it to a fake ingestion service.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "diagnostics/crash_capture.h"
#include "diagnostics/dsn.h"
#include "diagnostics/error_tracking_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zorvi::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> records_in(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name);
  }
  return names;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

[[noreturn]] void crash_with(const fs::path& folder, int signal) {
  if (!install_crash_capture(folder, "0.88.17")) std::_Exit(3);
  set_crash_user("u-crashed");
  if (signal == 0) std::terminate();
  ::raise(signal);
  std::_Exit(4);  // not reached
}

TEST(CrashCapture, AFatalSignalOrTerminateLeavesOneRecordAndTheProcessStillDies) {
  // "fast": the child must see the same temporary folder as the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    int signal;  // 0: std::terminate
    int dies_by;
    std::string reason;
  };
  const Case cases[] = {{SIGSEGV, SIGSEGV, "SIGSEGV"}, {SIGBUS, SIGBUS, "SIGBUS"}, {SIGFPE, SIGFPE, "SIGFPE"},
                        {SIGILL, SIGILL, "SIGILL"},    {SIGABRT, SIGABRT, "SIGABRT"}, {0, SIGABRT, "terminate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    fs::path folder = dir / "crashes";
    EXPECT_EXIT(crash_with(folder, c.signal), ::testing::KilledBySignal(c.dies_by), "");
    auto names = records_in(folder, kCrashRecordSuffix);
    ASSERT_EQ(names.size(), 1u);
    auto record = parse_crash_record(content_of(folder / names[0]));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->reason, c.reason);
    EXPECT_EQ(record->release, "0.88.17");
    EXPECT_EQ(record->user_id, "u-crashed");
    EXPECT_TRUE(record->time);
    ASSERT_FALSE(record->frames.empty());
    // Outermost first, and the handler's own frames are gone from the inner end.
    EXPECT_FALSE(record->frames.back().function.value_or("").starts_with("zorvi::diag::on_"));
  }
}

TEST(CrashCapture, ARecordWithoutItsHeaderIsNotACrash) {
  EXPECT_FALSE(parse_crash_record(""));
  EXPECT_FALSE(parse_crash_record("zorvi-crash 2\nreason SIGSEGV\n"));
  EXPECT_FALSE(parse_crash_record("zorvi-crash 1\nsignal 11\n"));
  auto bare = parse_crash_record("zorvi-crash 1\nreason SIGSEGV\nsignal 11\nrelease 1\nframes\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->user_id);
  EXPECT_TRUE(bare->frames.empty());
}

// The next run's pass: the record reaches the ingestion service as a fatal event and is marked
// only after a delivery that worked.
TEST(CrashCapture, TheNextRunDeliversTheRecordAndMarksItOnlyAfterDelivery) {
  // "fast": the child must see the same temporary folder as the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  fs::path folder = dir / "crashes";
  EXPECT_EXIT(crash_with(folder, SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_EQ(records_in(folder, kCrashRecordSuffix).size(), 1u);

  FakeHttpServer server;
  ASSERT_TRUE(server.start());
  auto dsn = parse_dsn("http://0123456789abcdefABCDEF01@127.0.0.1:" + std::to_string(server.port()) + "/42");
  ASSERT_TRUE(dsn);
  ErrorTrackingOptions options;
  options.dsn = *dsn;
  options.release = "0.88.18";
  options.environment = "production";
  options.shutdown_timeout = 0ms;
  auto client = ErrorTrackingClient::start(std::move(options));
  ASSERT_TRUE(client);
  HangReportSink sink{[] { return true; }, [&](Event e) { client->capture_event(std::move(e)); },
                      [&](std::chrono::milliseconds t) { return client->flush(t); }};

  server.route("POST", "/api/42/envelope/", FakeResponse{503, {}, "busy"});
  upload_crash_records(folder, sink);
  EXPECT_EQ(records_in(folder, kCrashRecordSuffix).size(), 1u);  // refused: still there to send

  server.route("POST", "/api/42/envelope/", FakeResponse{200, {}, "{}"});
  upload_crash_records(folder, sink);
  EXPECT_TRUE(records_in(folder, kCrashRecordSuffix).empty());
  EXPECT_EQ(records_in(folder, kReportedSuffix).size(), 1u);

  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& body = requests.back().body;
  std::string payload = body.substr(body.rfind('\n', body.size() - 2) + 1);
  auto event = base::Json::parse(payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "0.88.17");
  EXPECT_EQ(event["user"]["id"], "u-crashed");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

}  // namespace
}  // namespace zorvi::diag
