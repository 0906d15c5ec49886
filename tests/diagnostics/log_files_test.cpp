// The log file as the writer opens it on disk: only a regular file of ours, never through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diagnostics/log_files.h"
#include "diagnostics/native_log_writer.h"
#include "support/temp_dir.h"

namespace zorvi::diag {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// An empty or missing file gives an empty string, so comparing with "keep" also catches a deleted
// target.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SystemLogFiles, RefusesLinksFifosAndFoldersAndCreatesPrivateFiles) {
  TempDir dir;
  fs::path target = dir / "elsewhere.txt";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  // A reader on the FIFO, so that opening it for writing would otherwise succeed.
  int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the read end open at once although no writer exists yet.
  ASSERT_GE(reader, 0);
  fs::create_directory(dir / "folder.log");

  for (const char* name : {"link.log", "fifo.log", "folder.log"}) {
    SCOPED_TRACE(name);
    // Both modes are tried because a followed link would do different harm: Truncate would empty
    // the target, while Append would leave its text in place. The link points at an existing
    // regular file, so its refusal cannot come from a missing target.
    for (auto mode : {LogFiles::Mode::Append, LogFiles::Mode::Truncate}) {
      auto file = system_log_files().open(dir / name, mode);
      EXPECT_FALSE(file.has_value());
    }
  }
  ::close(reader);
  EXPECT_EQ(content_of(target), "keep");

  auto made = system_log_files().open(dir / "new.log", LogFiles::Mode::Append);
  ASSERT_TRUE(made.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
  // The mask drops the file type bits. Creation with 0666 under a umask of 022 would leave 0644
  // and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SystemLogFiles, AWriterFacingALinkSaysTheFileLogIsDisabled) {
  TempDir dir;
  { std::ofstream(dir / "elsewhere.txt") << "keep"; }
  fs::create_symlink(dir / "elsewhere.txt", dir / std::string(kLogFileName));
  NativeLogWriter writer(dir.path(), system_log_files());
  std::string error;
  EXPECT_FALSE(writer.open(&error));
  // Only the two ends of the message are compared, as the reason between them depends on the
  // system.
  EXPECT_TRUE(error.starts_with("[native-log] cannot open " + (dir / std::string(kLogFileName)).string() + ": "))
      << error;
  EXPECT_TRUE(error.ends_with("; file log disabled\n")) << error;
  EXPECT_EQ(content_of(dir / "elsewhere.txt"), "keep");
}

}  // namespace
}  // namespace zorvi::diag
