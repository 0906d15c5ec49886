/*
 * Checks windowed reads, stat and root listing against a real temporary folder tree. The fixture
 * grants one folder and fills it with small files whose bytes sit on the edges that matter: end of
 * file, a split UTF-8 character, a NUL. Its read helper flattens a reply or an error into one
 * string, so a table can compare whole outcomes. The link and root tests change the tree and the
 * grants in place, which works because gtest builds a fresh fixture for each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "file_fixture.h"
#include "files/file_read.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

class ReadStat : public testing::FileTree {
 protected:
  std::vector<FileGrant> grants;
  std::filesystem::path g;
  void SetUp() override {
    g = dir("g");
    grants = {grant_for(g)};
    write_file(g / "ten.txt", "0123456789");
    write_file(g / "euro.txt", "ab\xE2\x82\xAC");  // a, b, then a three-byte character
    write_file(g / "tail.txt", "a\xE2\x82");
    // The explicit length keeps the leading NUL; built from the literal alone, the string would
    // stop there and the file would be empty.
    write_file(g / "bin", std::string("\x00\xFFzz", 4));
    write_file(g / "empty", "");
  }
  std::string read(std::string name, std::uint64_t offset = 0, std::uint64_t max = 65536) {
    auto r = read_file_window(grants, ReadInput{canon("g/" + name), offset, max}, none);
    if (!r) return std::string(r.error().code) + " " + r.error().message;
    return std::to_string((*r)["bytesRead"].get<std::uint64_t>()) + (((*r)["eof"] == true) ? " eof " : " more ") +
           (*r)["content"].get<std::string>();
  }
};

TEST_F(ReadStat, WindowsOfText) {
  ::mkfifo((g / "fifo").c_str(), 0600);
  dir("g/folder");
  struct Case {
    std::string name;
    std::uint64_t offset, max;
    std::string expected;
  };
  // With max 3 at offset 0, euro.txt would yield a, b and the first byte of the three-byte
  // character; that byte is held back, so the reply is 2 bytes and "more", and a read resumed at 2
  // gets the character whole. Offset 3 starts inside the character and is refused. An offset past
  // the end, such as 50 in ten bytes, is an empty success, while 1 << 63 does not fit a signed
  // file offset.
  const std::vector<Case> cases = {
      {"ten.txt", 0, 4, "4 more 0123"},
      {"ten.txt", 8, 4, "2 eof 89"},
      {"ten.txt", 50, 4, "0 eof "},
      {"empty", 0, 4, "0 eof "},
      {"euro.txt", 0, 3, "2 more ab"},
      {"euro.txt", 2, 3, "3 eof \xE2\x82\xAC"},
      {"euro.txt", 3, 3, "BINARY_FILE The requested range is not valid UTF-8 text."},
      {"tail.txt", 1, 10, "0 more "},
      {"bin", 0, 10, "BINARY_FILE The requested range is not valid UTF-8 text."},
      {"bin", 0, 1, std::string("1 more \0", 8)},
      {"ten.txt", 0, 0, "INVALID_RANGE maxBytes is outside the allowed range."},
      {"ten.txt", 0, 262145, "INVALID_RANGE maxBytes is outside the allowed range."},
      {"ten.txt", 0, 262144, "10 eof 0123456789"},
      {"ten.txt", 1ull << 63, 4, "FILE_IO_ERROR Could not seek in the file."},
      {"missing", 0, 4, "NOT_FOUND The file is unavailable."},
      {"folder", 0, 4, "NOT_A_FILE The path is not a regular file."},
      {"fifo", 0, 4, "NOT_A_FILE The path is not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.offset));
    EXPECT_EQ(read(c.name, c.offset, c.max), c.expected);
  }
  // maxBytes is judged before the path.
  auto outside = read_file_window(grants, ReadInput{"/etc/passwd", 0, 0}, none);
  EXPECT_EQ(outside.error().code, code::kInvalidRange);
  outside = read_file_window(grants, ReadInput{"/etc/passwd", 0, 10}, none);
  EXPECT_EQ(outside.error().code, code::kPathOutsideGrants);
}

TEST_F(ReadStat, LinksInsideTheGrants) {
  std::filesystem::create_symlink(g / "ten.txt", g / "link.txt");
  auto r = read_file_window(grants, ReadInput{canon("g/link.txt"), 0, 100}, none);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["path"], canon("g/ten.txt"));
  // Comparing the dumped text pins the exact set of keys as well as their values, so an added
  // field fails here.
  EXPECT_EQ((*r).dump(), R"({"bytesRead":10,"content":"0123456789","eof":true,"offset":0,"path":")" + canon("g/ten.txt") +
                             R"(","sizeBytes":10})");

  auto st = stat_file(grants, PathInput{canon("g/link.txt")}, none);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["path"], canon("g/ten.txt"));
  EXPECT_EQ((*st)["type"], "file");

  // For a link without a target, stat describes the link itself under its own name, while a read
  // has nothing to open.
  std::filesystem::create_symlink(g / "gone", g / "dangling");
  st = stat_file(grants, PathInput{canon("g/dangling")}, none);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["type"], "symlink");
  EXPECT_EQ((*st)["name"], "dangling");
  EXPECT_EQ(read("dangling"), "NOT_FOUND The file is unavailable.");

  EXPECT_EQ(stat_file(grants, PathInput{canon("g/missing")}, none).error(),
            FileCommandError("NOT_FOUND", "The path is unavailable."));
  auto folder = stat_file(grants, PathInput{canon("g")}, none);
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["type"], "directory");
  EXPECT_EQ((*folder)["name"], "g");
}

TEST_F(ReadStat, RootsAsStored) {
  dir("h");
  grants.push_back(grant_for(temp / "h", true));
  // The folder goes away after its grant was made, so the listing has to come from the stored
  // grants and not from the disk.
  std::filesystem::remove_all(temp / "h");
  EXPECT_EQ(list_roots(grants).dump(), R"({"roots":[{"displayName":"g","path":")" + canon("g") +
                                           R"(","write":false},{"displayName":"h","path":")" + canon("h") +
                                           R"(","write":true}]})");
  EXPECT_EQ(list_roots({}).dump(), R"({"roots":[]})");
}

}  // namespace
}  // namespace zorvi::files
