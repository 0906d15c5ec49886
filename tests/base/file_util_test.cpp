/*
 * Tests the file helpers on real files in a temporary folder: replacing a file as a whole, reading
 * with a size limit, creating folders and finding a path's canonical form. The read tests write
 * most of their input with atomic_replace, so a fault there shows up in them too. Failures are
 * checked as closely as successes: what the error says, and what is left in the folder afterwards.
 */
#include "base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/temp_folder_test.h"

namespace zorvi::base {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::names_in;
using AtomicReplace = testsupport::TempFolderTest;
using ReadFile = testsupport::TempFolderTest;
using EnsureDirectories = testsupport::TempFolderTest;
using CanonicalExisting = testsupport::TempFolderTest;

TEST_F(AtomicReplace, CreatesAndReplacesLeavingNoTemporaryFile) {
  auto target = dir / "settings.json";
  ASSERT_TRUE(atomic_replace(target, std::string_view("first")).has_value());
  EXPECT_EQ(read_file(target).value(), "first");
  ASSERT_TRUE(atomic_replace(target, std::string_view("second, longer")).has_value());
  EXPECT_EQ(read_file(target).value(), "second, longer");
  // Going from a longer text to an empty one shows that nothing of the old content survives a
  // shorter write.
  ASSERT_TRUE(atomic_replace(target, std::string_view("")).has_value());
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicReplace, KeepsThePermissionsOfTheReplacedFile) {
  auto target = dir / "secret";
  ASSERT_TRUE(atomic_replace(target, std::string_view("a")).has_value());
  // 0600 differs from the 0644 a new file gets, so the mode can only match if it was carried over
  // from the replaced file.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(atomic_replace(target, std::string_view("b")).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicReplace, NewFilesFollowTheUmask) {
  auto r = atomic_replace(dir / "new", std::string_view("x"));
  ASSERT_TRUE(r.has_value());
  // 0644 is 0666 with the bits of a 022 umask taken away, so this expectation holds only while the
  // process runs with that umask.
  EXPECT_EQ(mode_of(dir / "new"), 0644u);
}

TEST_F(AtomicReplace, FailureLeavesTheDestinationAndNoLeftovers) {
  // rename(2) cannot put a file over a non-empty folder.
  auto target = dir / "occupied";
  fs::create_directories(target / "inner");
  auto r = atomic_replace(target, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("occupied"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});

  // Missing parent folders are an error here; they are not created on the way.
  auto missing = atomic_replace(dir / "no" / "such" / "file", std::string_view("x"));
  EXPECT_FALSE(missing.has_value());
}

TEST_F(ReadFile, ReadsBytesExactly) {
  // The length is given because the text holds a zero byte: a, 0, b, 0xFF and a newline make 5.
  const std::string data("a\0b\xFF\n", 5);
  ASSERT_TRUE(atomic_replace(dir / "bin", data).has_value());
  EXPECT_EQ(read_file(dir / "bin").value(), data);
  auto bytes = read_file_bytes(dir / "bin").value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
  EXPECT_EQ(read_file_if_exists(dir / "bin").value(), data);
}

TEST_F(ReadFile, MissingAndUnreadable) {
  auto missing = read_file(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
  EXPECT_FALSE(read_file_bytes(dir / "absent").has_value());

  // There are two layers: the outer value says the read did not fail, the empty inner one that
  // there was no file. A folder in the file's place is still an error, as the last check shows.
  auto maybe = read_file_if_exists(dir / "absent");
  ASSERT_TRUE(maybe.has_value());
  EXPECT_FALSE(maybe->has_value());

  EXPECT_FALSE(read_file(dir.path()).has_value());
  EXPECT_FALSE(read_file_if_exists(dir.path()).has_value());
}

// Whatever stands at a stored file's place, the read ends at once: no FIFO stalls it and no
// device or growing file makes it endless.
TEST_F(ReadFile, OnlyRegularFilesWithinTheLimitAreRead) {
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // The link shows that the kind of file is judged by what the link leads to, not by the link.
  std::filesystem::create_symlink(dir / "fifo", dir / "to-fifo");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(atomic_replace(dir / "big", std::string(5000, 'x')).has_value());
  struct Case {
    std::string name;
    std::size_t limit;
    bool reads;
  };
  // The limit is inclusive: 5000 bytes are read with a limit of 5000 and refused with 4999, rather
  // than cut to fit.
  const Case cases[] = {
      {"fifo", kSettingsFileLimit, false}, {"to-fifo", kSettingsFileLimit, false},
      {"zero", kDefaultReadLimit, false},  {"folder", kSettingsFileLimit, false},
      {"big", 4999, false},                {"big", 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    EXPECT_EQ(read_file(dir / c.name, c.limit).has_value(), c.reads);
    EXPECT_EQ(read_file_bytes(dir / c.name, c.limit).has_value(), c.reads);
    // An empty result here means an error; a file that is merely absent would give a value.
    EXPECT_EQ(read_file_if_exists(dir / c.name, c.limit).has_value(), c.reads);
  }
}

TEST_F(EnsureDirectories, NestedExistingAndBlocked) {
  auto nested = dir / "a";
  nested /= "b/c";
  EXPECT_TRUE(ensure_directories(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ensure_directories(nested).has_value());

  ASSERT_TRUE(atomic_replace(dir / "file", std::string_view("x")).has_value());
  // A regular file blocks the path both as its last part and as a parent.
  EXPECT_FALSE(ensure_directories(dir / "file").has_value());
  EXPECT_FALSE(ensure_directories(dir / "file" / "below").has_value());
}

// Whatever way it takes, the canonical form is the one the C library's walk gives, and so is the
// error where there is none.
TEST_F(CanonicalExisting, IsTheLibrarysWalk) {
  fs::create_directories(dir / "real/sub");
  std::ofstream(dir / "real/sub/file") << "x";
  // Linux adds " (deleted)" to the /proc/self/fd link of a removed file, so a file really named
  // that way must not be taken for a removed one.
  std::ofstream(dir / "real/name (deleted)") << "x";
  fs::create_directory_symlink(dir / "real", dir / "link");
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory.
  fs::create_directory_symlink("real/sub", dir / "relative");
  fs::create_symlink(dir / "link/sub/file", dir / "chain");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  const std::string t = dir.path().string();
  const std::string cases[] = {
      t + "/real/sub/file", t + "/link/sub/file", t + "/relative/file", t + "/chain",
      t + "/link/sub/../sub/./file", t + "/link/", t + "/real/name (deleted)", t + "/real//sub",
      t + "/chain/", t + "/missing", t + "/link/missing/file", t + "/dangling", t + "/loop", "",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    errno = 0;
    std::unique_ptr<char, decltype(&std::free)> walked(::realpath(path.c_str(), nullptr), &std::free);
    // Saved at once, because canonical_existing may change errno before the comparison.
    int walk_error = errno;
    auto canonical = canonical_existing(path);
    if (walked) {
      ASSERT_TRUE(canonical.has_value()) << canonical.error();
      EXPECT_EQ(*canonical, walked.get());
    } else {
      ASSERT_FALSE(canonical.has_value()) << *canonical;
      EXPECT_EQ(canonical.error(), walk_error);
    }
  }
}

}  // namespace
}  // namespace zorvi::base
