/*
 * Tests how the browser's device identity is made, stored and handed out. A stored text is used if
 * it is valid UTF-8 and more than white space; otherwise a new one is built from the time and the
 * process number and written to the file. Time and process number are passed in, so the expected
 * texts are fixed. A cell that computes its value once and the command that returns the identity
 * are tested on top of this.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "browser/device_id.h"
#include "shell/command_call.h"

namespace zorvi::browser {
namespace {

using namespace std::chrono;

// The folder name holds the process number and the test's name, so test processes running side by
// side don't share files. SetUp also clears what an aborted run with the same name may have left.
class DeviceId : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) /
          ("device-id-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file_text() { return base::read_file(dir / kDeviceIdFile).value_or("<none>"); }
  // ASSERT_TRUE in a helper returns from the helper only, so a failed write marks the test as
  // failed but the test goes on.
  void write(std::string_view text) { ASSERT_TRUE(base::atomic_replace(dir / kDeviceIdFile, text).has_value()); }

  // The cast is needed because the sum counts nanoseconds and the system clock's own unit may be
  // coarser.
  base::SystemTime at(std::int64_t seconds, std::int64_t nanos) {
    return base::SystemTime(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
  }
  std::filesystem::path dir;
};

TEST_F(DeviceId, GeneratedFromTimeAndProcess) {
  // The nanoseconds since 1970 in hex, then the process number in hex with nothing between:
  // 1700000000123456789 is 17979cfe3d85cd15 and 4660 is 1234.
  EXPECT_EQ(generate_browser_device_id(at(1'700'000'000, 123'456'789), 4660), "desktop-browser:17979cfe3d85cd151234");
  // A time before 1970 counts as 0, which leaves "0" followed by ff for 255.
  EXPECT_EQ(generate_browser_device_id(at(-5, 0), 255), "desktop-browser:0ff");
}

TEST_F(DeviceId, AStoredIdentityIsTrimmedAndKept) {
  write(" abc\n");
  EXPECT_EQ(load_or_create_device_id(dir, at(1, 0), 1), "abc");
  // Trimming applies to the answer only; the file keeps its blank and newline.
  EXPECT_EQ(file_text(), " abc\n");
}

TEST_F(DeviceId, AMissingOrBlankFileGetsANewIdentity) {
  // One second is 1000000000 nanoseconds, 3b9aca00 in hex, and the last 1 is the process number.
  EXPECT_EQ(load_or_create_device_id(dir, at(1, 0), 1), "desktop-browser:3b9aca001");
  EXPECT_EQ(file_text(), "desktop-browser:3b9aca001");
  write(" \n\t\xe2\x80\x83");  // white space only, an em space included
  EXPECT_EQ(load_or_create_device_id(dir, at(2, 0), 1), "desktop-browser:773594001");
  EXPECT_EQ(file_text(), "desktop-browser:773594001");
  write("\xff\xfe");  // not UTF-8
  // Process number 2 tells this new identity from the first one made at the same time.
  EXPECT_EQ(load_or_create_device_id(dir, at(1, 0), 2), "desktop-browser:3b9aca002");
}

TEST_F(DeviceId, WithoutAFolderTheIdentityIsOnlyGenerated) {
  EXPECT_EQ(load_or_create_device_id(std::nullopt, at(1, 0), 1), "desktop-browser:3b9aca001");
}

TEST_F(DeviceId, TheCellComputesOnceWhileConcurrentCallersWait) {
  DeviceIdCell cell;
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each writes its own element and nothing is reallocated
  // under them.
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      answers[i] = cell.get([&] {
        ++computed;
        // Gives the other threads a chance to call get while the value is still being computed.
        std::this_thread::yield();
        return std::string("id-") + std::to_string(i);
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(computed.load(), 1);
  // Which thread wins is open, so the answers are compared with each other and not with a fixed
  // text.
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
}

// The command reads the file once per process: a deleted file changes nothing afterwards.
TEST_F(DeviceId, TheCommandAnswersTheSameTextEveryTime) {
  auto app = shell::testing::FakeApp::make();
  app->paths().app_data = dir;
  write("stored-id");
  auto first = shell::testing::call(*app, "browser_device_id");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "stored-id");
  std::filesystem::remove(dir / kDeviceIdFile);
  EXPECT_EQ(shell::testing::call(*app, "browser_device_id").value(), "stored-id");
  // The second answer must not have written the file again either.
  EXPECT_FALSE(std::filesystem::exists(dir / kDeviceIdFile));
}

}  // namespace
}  // namespace zorvi::browser

namespace zorvi::browser {
namespace {

// A folder where the file should be: read as missing, the write fails on standard error only.
TEST_F(DeviceId, AFolderInPlaceOfTheFileGivesAnUnstoredIdentity) {
  // Reading and replacing both fail on a directory, yet the caller still gets a usable identity.
  std::filesystem::create_directories(dir / kDeviceIdFile);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_or_create_device_id(dir, at(1, 0), 1), "desktop-browser:3b9aca001");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[browser] failed to persist device id to " + (dir / kDeviceIdFile).string() + ": Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / kDeviceIdFile));
}

}  // namespace
}  // namespace zorvi::browser
