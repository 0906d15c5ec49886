/*
 * Checks writing files and making folders under one writable and one read-only grant, by comparing
 * both the reply and what is on disk afterwards. The fixture's outcome helper turns a reply or an
 * error into one string, which lets the tables state a whole result per case. The tests also pin
 * which check wins when a request is wrong in two ways, and that a failed write leaves no trace;
 * for the latter, a guard object lowers the process's file size limit for the length of a scope.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_fixture.h"
#include "files/file_write.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::grant_for;
using testing::write_file;

// A missing file reads as an empty string, so a caller that must tell absent from empty has to
// test for existence itself.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything in a folder whose name starts with ".zorvi-": leftovers of a write.
std::vector<std::string> hidden_leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".zorvi-")) out.push_back(e.path().filename().string());
  return out;
}

class Writes : public testing::FileTree {
 protected:
  std::vector<FileGrant> grants;
  void SetUp() override {
    dir("g/sub");
    dir("ro");
    write_file(temp / "g/ten.txt", "0123456789");
    grants.push_back(grant_for(temp / "g", true));
    grants.push_back(grant_for(temp / "ro", false));
  }
  FileResult<FileJson> write(std::string path, std::string content, std::optional<std::string> mode = std::nullopt) {
    WriteInput in;
    in.path = std::move(path);
    in.content = std::move(content);
    // Without a mode the default of WriteInput stays in place; the first table case shows that it
    // creates a file.
    if (mode) in.mode = *mode;
    return files_write(grants, std::move(in), none);
  }
  static std::string outcome(const FileResult<FileJson>& r) {
    return r ? r->dump() : std::string(r.error().code) + ": " + r.error().message;
  }
};

TEST_F(Writes, ModesAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::optional<std::string> mode;
    std::string expected;
    std::string file_after;  // "" when not checked
  };
  // Some cases are wrong twice to fix the order of the checks: with the mode "bogus", a read-only
  // grant and a missing parent are each reported before the mode. The appended size is that of the
  // whole file: 10 bytes plus 5 gives 15.
  const std::vector<Case> cases = {
      {"create makes a new file", canon("g/new.txt"), "abc", std::nullopt,
       R"({"path":")" + canon("g/new.txt") + R"(","sizeBytes":3})", "abc"},
      {"empty create", canon("g/empty.txt"), "", "create", R"({"path":")" + canon("g/empty.txt") + R"(","sizeBytes":0})", ""},
      {"create on an existing file", canon("g/ten.txt"), "x", "create",
       "ALREADY_EXISTS: The destination already exists.", "0123456789"},
      {"append counts the whole file", canon("g/ten.txt"), "abcde", "append",
       R"({"path":")" + canon("g/ten.txt") + R"(","sizeBytes":15})", "0123456789abcde"},
      {"append creates", canon("g/appended.txt"), "z", "append",
       R"({"path":")" + canon("g/appended.txt") + R"(","sizeBytes":1})", "z"},
      {"overwrite replaces", canon("g/ten.txt"), "new", "overwrite",
       R"({"path":")" + canon("g/ten.txt") + R"(","sizeBytes":3})", "new"},
      {"overwrite creates", canon("g/fresh.txt"), "f", "overwrite",
       R"({"path":")" + canon("g/fresh.txt") + R"(","sizeBytes":1})", "f"},
      {"overwrite on a folder", canon("g/sub"), "x", "overwrite", "NOT_A_FILE: The destination is a directory.", ""},
      {"mode is case-sensitive", canon("g/m.txt"), "x", "Create", "INVALID_MODE: mode must be create, overwrite, or append.", ""},
      {"a missing parent wins over a bad mode", canon("g/nope/m.txt"), "x", "bogus",
       "PARENT_NOT_FOUND: The destination parent does not exist.", ""},
      {"a file as parent", canon("g/ten.txt/m.txt"), "x", "append",
       "PARENT_NOT_FOUND: The destination parent does not exist.", ""},
      {"read-only grant before the mode", canon("ro/m.txt"), "x", "bogus", "GRANT_READ_ONLY: The matching folder grant is read-only.", ""},
      {"the granted folder itself", canon("g"), "x", "create", "ALREADY_EXISTS: The destination already exists.", ""},
  };
  // Only ten.txt is reset between cases. The other files stay, so a case that creates one needs a
  // name no earlier case has used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh ten-byte file.
    write_file(temp / "g/ten.txt", "0123456789");
    EXPECT_EQ(outcome(write(c.path, c.content, c.mode)), c.expected);
    // An empty file_after normally means there is nothing to compare. The exception is a reply
    // with sizeBytes 0, where empty is the real expected content.
    if (!c.file_after.empty() || c.expected.find("sizeBytes\":0") != std::string::npos) {
      EXPECT_EQ(read_all(c.path), c.file_after);
    }
    EXPECT_EQ(hidden_leftovers(temp / "g"), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(temp / "ro/m.txt"));
}

TEST_F(Writes, SizeLimitInBytesComesFirst) {
  EXPECT_TRUE(write(canon("g/max.txt"), std::string(kMaxWriteBytes, 'a'), "create"));
  // The path lies outside the grants too, so getting the size error shows that size is judged
  // before the path.
  EXPECT_EQ(outcome(write("/etc/outside", std::string(kMaxWriteBytes + 1, 'a'))),
            "FILE_TOO_LARGE: The write payload exceeds 512 KiB.");
  std::string three_byte;
  // 200,000 characters of three bytes make 600,000 bytes, over the limit of 524,288 although the
  // character count is below it.
  for (int i = 0; i < 200'000; ++i) three_byte += "\xE2\x82\xAC";
  EXPECT_EQ(outcome(write(canon("g/euro.txt"), three_byte)), "FILE_TOO_LARGE: The write payload exceeds 512 KiB.");
  EXPECT_FALSE(fs::exists(temp / "g/euro.txt"));
}

TEST_F(Writes, OverwriteKeepsTheModeAndNeverFollowsLinksOnCreateOrAppend) {
  ASSERT_EQ(::chmod((temp / "g/ten.txt").c_str(), 0640), 0);
  ASSERT_TRUE(write(canon("g/ten.txt"), "replaced", "overwrite"));
  struct stat st{};
  ASSERT_EQ(::stat((temp / "g/ten.txt").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare with 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_all(temp / "g/ten.txt"), "replaced");

  // A dangling link inside the grant that leads outside it: neither mode writes through it.
  dir("outside");
  fs::create_symlink(temp / "outside/target.txt", temp / "g/link.txt");
  EXPECT_EQ(outcome(write(canon("g/link.txt"), "x", "create")), "ALREADY_EXISTS: The destination already exists.");
  EXPECT_FALSE(write(canon("g/link.txt"), "x", "append"));
  EXPECT_FALSE(fs::exists(temp / "outside/target.txt"));
}

// The process may write no file past 64 KiB while it lives, as on a disk that is full there.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write fails with an error instead, which is the case under test, so the signal must be
  // dealt with before the limit drops.
  explicit FileSizeLimit(rlim_t bytes) {
    ::sigaction(SIGXFSZ, nullptr, &old_action_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit limit = old_limit_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the signal action, so there is no moment in which a large write
  // could kill the test process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  struct rlimit old_limit_{};
  struct sigaction old_action_{};
};

TEST_F(Writes, AnAppendThatRunsOutOfRoomTakesItsBytesBack) {
  {
    FileSizeLimit full(64 * 1024);
    // The payload is under the 512 KiB write limit, so it is not refused up front, but 10 +
    // 500,000 bytes do not fit in 65,536. The append has to fail partway and undo what it wrote.
    EXPECT_EQ(outcome(write(canon("g/ten.txt"), std::string(500'000, 'x'), "append")),
              "FILE_IO_ERROR: Could not append to the file.");
  }
  EXPECT_EQ(read_all(temp / "g/ten.txt"), "0123456789");
  // A retry once there is room appends the bytes once.
  EXPECT_EQ(outcome(write(canon("g/ten.txt"), "ab", "append")),
            R"({"path":")" + canon("g/ten.txt") + R"(","sizeBytes":12})");
}

TEST_F(Writes, MakeDirectory) {
  struct Case {
    const char* name;
    std::string path;
    bool recursive;
    std::string expected;
  };
  const std::string failed = "FILE_IO_ERROR: Could not create the directory.";
  // The cases share one tree and their order matters: the non-recursive attempt at g/a/b/c must
  // run before the recursive one, which leaves those folders behind. Swapped, it would fail
  // because the folder exists and not because its parents are missing.
  const std::vector<Case> cases = {
      {"one level", canon("g/one"), false, R"({"path":")" + canon("g/one") + R"("})"},
      {"existing, not recursive", canon("g/sub"), false, failed},
      {"existing, recursive", canon("g/sub"), true, R"({"path":")" + canon("g/sub") + R"("})"},
      {"missing parents, not recursive", canon("g/a/b/c"), false, failed},
      {"missing parents, recursive", canon("g/a/b/c"), true, R"({"path":")" + canon("g/a/b/c") + R"("})"},
      {"through a file", canon("g/ten.txt/x"), true, failed},
      {"read-only grant", canon("ro/x"), true, "GRANT_READ_ONLY: The matching folder grant is read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(files_mkdir(grants, MkdirInput{c.path, c.recursive}, none)), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(temp / "g/a/b/c"));
}

}  // namespace
}  // namespace zorvi::files
