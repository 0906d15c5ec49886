/*
 * Drives NativeLogWriter on files in a temporary folder: open it, write lines, then read back the
 * log and its numbered copies. A line that would push a filled log past kLogMaxBytes first moves
 * the copies one number up and the log to .1, then starts a fresh file. Tests with
 * ScriptedLogFiles make chosen renames or opens fail, to show that an interrupted rotation resumes
 * at the step that failed.
 */
#include "diagnostics/native_log_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag_test_util.h"
#include "support/temp_dir.h"
#include "scripted_log_files.h"

namespace zorvi::diag {
namespace {

using testsupport::TempDir;
using testing::ScriptedLogFiles;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string filler(std::size_t bytes, char c = 'a') { return std::string(bytes, c); }

struct Folder {
  TempDir dir;
  fs::path log() const { return dir.path() / "zorvi.log"; }
  fs::path copy(int n) const { return dir.path() / ("zorvi.log." + std::to_string(n)); }
};

TEST(NativeLogWriter, AppendsToExistingFileAndCountsItsLength) {
  Folder f;
  write_file(f.log(), "old line\n");
  NativeLogWriter writer(f.dir.path(), system_log_files());
  ASSERT_TRUE(writer.open(nullptr));
  // "old line" and its line feed make 9 bytes. The length found at opening has to count, or an old
  // log could grow past the limit unnoticed.
  EXPECT_EQ(writer.size(), 9u);
  writer.write_line("new line");
  EXPECT_EQ(read_file(f.log()), "old line\nnew line\n");
  EXPECT_EQ(writer.size(), 18u);
}

TEST(NativeLogWriter, RotatesOnlyPastTheExactLimit) {
  Folder f;
  write_file(f.log(), filler(kLogMaxBytes - 10));
  NativeLogWriter writer(f.dir.path(), system_log_files());
  ASSERT_TRUE(writer.open(nullptr));

  writer.write_line("123456789");  // with its line feed the file is exactly 4 MiB
  EXPECT_EQ(fs::file_size(f.log()), kLogMaxBytes);
  EXPECT_FALSE(fs::exists(f.copy(1)));

  // The size is checked before the write: kLogMaxBytes + 2 would be too much, so the full log is
  // moved away whole and the new line starts the next one.
  writer.write_line("x");
  EXPECT_EQ(fs::file_size(f.copy(1)), kLogMaxBytes);
  EXPECT_EQ(read_file(f.log()), "x\n");
  EXPECT_EQ(writer.size(), 2u);
}

TEST(NativeLogWriter, EmptyFileNeverRotatesEvenForAHugeLine) {
  Folder f;
  NativeLogWriter writer(f.dir.path(), system_log_files());
  ASSERT_TRUE(writer.open(nullptr));
  // With the line feed this is exactly the limit, the longest line that is stored uncut.
  writer.write_line(filler(kLogMaxBytes - 1));
  EXPECT_EQ(fs::file_size(f.log()), kLogMaxBytes);
  EXPECT_FALSE(fs::exists(f.copy(1)));
}

TEST(NativeLogWriter, RotationShiftsTheFourCopiesAndDropsTheOldest) {
  Folder f;
  for (int n = 1; n <= 4; ++n) write_file(f.copy(n), "copy " + std::to_string(n) + "\n");
  write_file(f.log(), filler(kLogMaxBytes - 2));
  NativeLogWriter writer(f.dir.path(), system_log_files());
  ASSERT_TRUE(writer.open(nullptr));

  writer.write_line("fresh");
  // Copies have to move from the highest number down, .3 to .4 before .2 to .3, or one would
  // overwrite the next. The former .4 is replaced and its text is gone.
  EXPECT_EQ(fs::file_size(f.copy(1)), kLogMaxBytes - 2);
  EXPECT_EQ(read_file(f.copy(2)), "copy 1\n");
  EXPECT_EQ(read_file(f.copy(3)), "copy 2\n");
  EXPECT_EQ(read_file(f.copy(4)), "copy 3\n");
  EXPECT_FALSE(fs::exists(f.dir.path() / "zorvi.log.5"));
  EXPECT_EQ(read_file(f.log()), "fresh\n");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(f.dir.path())) ++files;
  EXPECT_EQ(files, 5u);
}

TEST(NativeLogWriter, CutsOverlongLinesAtACharacterBoundary) {
  // One byte is kept back for the line feed, so a cut line fills the file to kLogMaxBytes at most.
  const std::size_t limit = kLogMaxBytes - 1;
  struct Case {
    std::string name;
    std::string line;
    std::size_t kept;
  };
  // The cut goes back to the start of a split UTF-8 character: limit - 1 letters plus two bytes is
  // one too many, so both bytes go and limit - 1 remain. A character that ends exactly at the
  // limit stays.
  const std::vector<Case> cases = {
      {"ascii at the limit", filler(limit), limit},
      {"ascii one past", filler(limit + 1), limit},
      {"two-byte character across the cut", filler(limit - 1) + "\xC3\xA9", limit - 1},
      {"three-byte character across the cut", filler(limit - 2) + "\xE2\x82\xAC" + "z", limit - 2},
      {"four-byte character ending at the cut", filler(limit - 4) + "\xF0\x9F\x98\x80" + "zz", limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    NativeLogWriter writer(f.dir.path(), system_log_files());
    ASSERT_TRUE(writer.open(nullptr));
    writer.write_line(c.line);
    std::string content = read_file(f.log());
    ASSERT_EQ(content.size(), c.kept + 1);
    EXPECT_EQ(content.substr(0, c.kept), c.line.substr(0, c.kept));
    EXPECT_EQ(content.back(), '\n');
  }
}

TEST(NativeLogWriter, FailedRenameKeepsTheCurrentLogAndRetriesOnlyThatRename) {
  Folder f;
  for (int n = 1; n <= 4; ++n) write_file(f.copy(n), "copy " + std::to_string(n) + "\n");
  const std::string old_content = filler(kLogMaxBytes - 2, 'o');
  write_file(f.log(), old_content);
  ScriptedLogFiles files;
  bool locked = true;
  // Only the rename of the current log fails, and just while locked is true; the capture is by
  // reference, so the test can lift the failure later.
  files.fail_rename = [&](const fs::path& from, const fs::path&) { return locked && from.filename() == "zorvi.log"; };
  NativeLogWriter writer(f.dir.path(), files);
  ASSERT_TRUE(writer.open(nullptr));

  writer.write_line("first");
  // Nothing of the current file is lost: the line is appended to it.
  EXPECT_EQ(read_file(f.log()), old_content + "first\n");
  // The copies had already moved up when the last rename failed, which leaves .1 free.
  EXPECT_FALSE(fs::exists(f.copy(1)));
  EXPECT_EQ(read_file(f.copy(2)), "copy 1\n");
  EXPECT_EQ(read_file(f.copy(4)), "copy 3\n");

  files.renames.clear();
  writer.write_line("second");
  // The copies were not moved again, so "copy 3" survives in .4.
  EXPECT_EQ(files.renames, std::vector<std::string>{"zorvi.log>zorvi.log.1"});
  EXPECT_EQ(read_file(f.copy(4)), "copy 3\n");
  EXPECT_EQ(read_file(f.log()), old_content + "first\nsecond\n");

  locked = false;
  files.renames.clear();
  writer.write_line("third");
  EXPECT_EQ(files.renames, std::vector<std::string>{"zorvi.log>zorvi.log.1"});
  // While its rename failed, the log grew by 6 and 7 bytes to kLogMaxBytes + 11; it moves as it
  // is.
  EXPECT_EQ(read_file(f.copy(1)), old_content + "first\nsecond\n");
  EXPECT_EQ(read_file(f.copy(2)), "copy 1\n");
  EXPECT_EQ(read_file(f.log()), "third\n");
}

TEST(NativeLogWriter, FailedOpenAfterRotationRetriesOnlyTheOpen) {
  Folder f;
  write_file(f.log(), filler(kLogMaxBytes - 2));
  ScriptedLogFiles files;
  NativeLogWriter writer(f.dir.path(), files);
  ASSERT_TRUE(writer.open(nullptr));

  // Set after the first open, so the two failures hit the reopening in the next two writes and the
  // third write succeeds.
  files.failing_opens = 2;
  writer.write_line("lost 1");  // rotated, but the fresh file cannot be opened
  EXPECT_FALSE(writer.has_file());
  files.renames.clear();
  writer.write_line("lost 2");  // the open fails again; nothing is renamed
  EXPECT_TRUE(files.renames.empty());
  writer.write_line("kept");
  EXPECT_TRUE(files.renames.empty());
  EXPECT_EQ(read_file(f.log()), "kept\n");
  EXPECT_EQ(fs::file_size(f.copy(1)), kLogMaxBytes - 2);
  // A second rotation would have moved .1 to .2.
  EXPECT_FALSE(fs::exists(f.copy(2)));
}

TEST(NativeLogWriter, OpenFailureDisablesTheFileLog) {
  Folder f;
  ScriptedLogFiles files;
  files.failing_opens = 1;
  auto [sender, receiver] = make_line_queue(4, base::SystemClock::instance());
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread: the failed open makes it return at once, although the sender is
  // still alive.
  run_native_log_writer(f.dir.path(), std::move(receiver), files);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[native-log] cannot open " + f.log().string() + ": Permission denied; file log disabled\n");
  std::string line = "after";
  // All 4 places are free, so the refusal comes from the receiver being gone, not from a full
  // queue.
  EXPECT_EQ(sender.queue().try_push(line), LineQueue::Push::Closed);
  EXPECT_FALSE(fs::exists(f.log()));
}

}  // namespace
}  // namespace zorvi::diag
