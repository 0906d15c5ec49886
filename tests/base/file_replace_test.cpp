#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/file_util.h"
#include "support/file_size_limit.h"
#include "support/temp_folder_test.h"

namespace zorvi::base {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::names_in;

// What each sync saw: the descriptor's kind, inode and mode at that moment.
struct Synced {
  bool folder;
  ino_t inode;
  mode_t mode;
};
std::vector<Synced> g_synced;
int g_sync_failure = 0;

int watching_sync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  g_synced.push_back({S_ISDIR(st.st_mode), st.st_ino, static_cast<mode_t>(st.st_mode & 07777)});
  if (g_sync_failure != 0) {
    errno = g_sync_failure;
    return -1;
  }
  return ::fsync(fd);
}

class FileReplace : public testsupport::TempFolderTest {
 protected:
  void SetUp() override {
    g_synced.clear();
    g_sync_failure = 0;
  }
  static ReplaceOptions watched(ReplaceOptions options = {}) {
    options.sync = &watching_sync;
    return options;
  }
  ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(FileReplace, ModeOfTheNewOrReplacedFile) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;
    mode_t new_file_mode;
    bool keep_mode;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"new, default, after the umask", std::nullopt, 0666, true, 022, 0644},
      {"new, private", std::nullopt, 0600, true, 022, 0600},
      {"new, a tighter umask", std::nullopt, 0644, true, 077, 0600},
      {"replaced private file keeps its mode", 0600, 0666, true, 022, 0600},
      {"replaced file keeps bits the umask would take", 0775, 0644, true, 022, 0775},
      {"replaced, the mode not kept", 0640, 0600, false, 022, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = dir / "file";
    fs::remove(target);
    if (c.existing) {
      ASSERT_TRUE(replace_file(target, "old"));
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ::umask(c.umask);
    g_synced.clear();
    auto replaced = replace_file(target, "new", watched({.new_file_mode = c.new_file_mode, .keep_mode = c.keep_mode}));
    ::umask(022);
    ASSERT_TRUE(replaced) << describe(replaced.error());
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(mode_of(target), c.expected);
    // The temporary file never had more open bits than the result, not even while written.
    ASSERT_FALSE(g_synced.empty());
    EXPECT_EQ(g_synced.front().mode & ~c.expected & 0777, 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST_F(FileReplace, TheFileIsSyncedAndTheFolderWhenAsked) {
  auto target = dir / "settings.json";
  for (bool sync_folder : {true, false}) {
    SCOPED_TRACE(sync_folder);
    g_synced.clear();
    ASSERT_TRUE(replace_file(target, "x", watched({.sync_folder = sync_folder})));
    ASSERT_EQ(g_synced.size(), sync_folder ? 2u : 1u);
    EXPECT_FALSE(g_synced[0].folder);
    EXPECT_EQ(g_synced[0].inode, inode_of(target));  // the synced file is the one now in place
    if (sync_folder) {
      EXPECT_TRUE(g_synced[1].folder);
      EXPECT_EQ(g_synced[1].inode, inode_of(dir.path()));
    }
  }
}

TEST_F(FileReplace, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<std::expected<void, ReplaceError>(const fs::path&)> replace;
    ReplaceStep step;
    int error;
  };
  const Case cases[] = {
      {"the write fails",
       [](const fs::path& target) {
         testsupport::FileSizeLimit full(4);
         return replace_file(target, "longer than four bytes");
       },
       ReplaceStep::Write, EFBIG},
      {"the sync fails",
       [](const fs::path& target) {
         g_sync_failure = EIO;
         auto replaced = replace_file(target, "new", watched());
         g_sync_failure = 0;
         return replaced;
       },
       ReplaceStep::Sync, EIO},
      {"the folder cannot be written to",
       [](const fs::path& target) {
         return replace_file(target.parent_path() / "missing" / "file", "new");
       },
       ReplaceStep::Create, ENOENT},
  };
  auto target = dir / "kept";
  ASSERT_TRUE(replace_file(target, "old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto replaced = c.replace(target);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().error, c.error);
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
  }

  // rename(2) cannot put a file over a folder that holds something; the message names the target.
  auto occupied = dir / "occupied";
  fs::create_directories(occupied / "inner");
  auto replaced = replace_file(occupied, "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, ReplaceStep::Replace);
  EXPECT_EQ(describe(replaced.error()),
            "Could not replace " + occupied.string() + ": " + std::generic_category().message(replaced.error().error));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept", "occupied"}));
}

TEST_F(FileReplace, ConcurrentWritersEachUseTheirOwnTemporaryFile) {
  auto target = dir / "tasks.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer's content is long enough that a shared temporary file would mix them.
      const std::string content(4096, static_cast<char>('a' + w));
      // Durability is not what this is about; the disk is spared the syncs.
      const ReplaceOptions no_sync{.sync = [](int) { return 0; }};
      for (int r = 0; r < kRounds; ++r)
        if (!replace_file(target, content, no_sync)) failures.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string content = read_file(target).value();
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(std::set<char>(content.begin(), content.end()).size(), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tasks.json"});

  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    auto temporary = create_temporary(target, {.purpose = "zorvi-save"});
    ASSERT_TRUE(temporary);
    ::close(temporary->fd);
    EXPECT_TRUE(temporary->path.filename().string().starts_with(".zorvi-save-"));
    names.insert(temporary->path.string());
  }
  EXPECT_EQ(names.size(), 100u);
}

// A caller that opened the folder itself names the file inside it; the move step is its own.
TEST_F(FileReplace, InsideAFolderDescriptorWithTheCallersMove) {
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const ReplaceOptions options{.folder = folder, .purpose = "zorvi-write"};
  ASSERT_TRUE(replace_file("note.txt", "first", options));
  EXPECT_EQ(read_file(dir / "note.txt").value(), "first");

  auto temporary = create_temporary("note.txt", options);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->path.parent_path(), fs::path());
  ASSERT_TRUE(write_all(temporary->fd, "second"));
  std::vector<std::string> moved;
  auto committed = commit_temporary(*temporary, "note.txt", options, [&](int in, const char* from, const char* to) {
    moved = {from, to};
    return ::renameat(in, from, in, to) == 0 ? 0 : errno;
  });
  ::close(temporary->fd);
  ASSERT_TRUE(committed);
  EXPECT_EQ(moved, (std::vector<std::string>{temporary->path.string(), "note.txt"}));
  EXPECT_EQ(read_file(dir / "note.txt").value(), "second");

  // A refused move is the replace step's failure, and the temporary file stays the caller's.
  auto refused = create_temporary("note.txt", options);
  ASSERT_TRUE(refused);
  auto failed = commit_temporary(*refused, "note.txt", options, [](int, const char*, const char*) { return EXDEV; });
  ::close(refused->fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReplaceStep::Replace);
  EXPECT_EQ(failed.error().error, EXDEV);
  EXPECT_TRUE(fs::exists(dir.path() / refused->path));
  ::close(folder);
}

// Descriptors this process holds on `file`, there or gone from its folder.
std::vector<std::string> descriptors_on(const fs::path& file) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    std::string link = fs::read_symlink(fd.path(), unreadable).string();
    if (!unreadable && (link == file.string() || link == file.string() + " (deleted)")) held.push_back(link);
  }
  return held;
}

// A replaced file is freed when its last descriptor closes: a large one's off the caller's
// thread, once the runtime runs, and every one of them in the end. One held for good would keep
// its disk space taken until the client exits.
TEST_F(FileReplace, EveryReplacedFileIsLetGo) {
  Runtime::global();
  const ReplaceOptions no_sync{.sync = [](int) { return 0; }};
  const auto small = dir / "small.json";
  const auto large = dir / "large.json";
  const auto occupied = dir / "occupied";
  fs::create_directories(occupied / "inner");
  const std::vector<std::string> none;
  for (int round = 0; round < 4; ++round) {
    const char fill = static_cast<char>('a' + round);
    ASSERT_TRUE(replace_file(small, std::string(100, fill), no_sync));
    // A small file, and the target of a failed replace, are let go before the call returns.
    EXPECT_EQ(descriptors_on(small), none);
    ASSERT_FALSE(replace_file(occupied, std::string(1 << 20, fill), no_sync));
    EXPECT_EQ(descriptors_on(occupied), none);
    ASSERT_TRUE(replace_file(large, std::string(1 << 20, fill), no_sync));
  }
  EXPECT_EQ(read_file(large).value(), std::string(1 << 20, 'd'));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!descriptors_on(large).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(descriptors_on(large), none);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"large.json", "occupied", "small.json"}));
}

}  // namespace
}  // namespace zorvi::base
