// The inotify watcher on this machine's kernel, without the folder watch around it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "platform/file_watcher.h"
#include "platform/linux/inotify_watcher.h"
#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

class Recorder {
 public:
  WatcherHandler handler() {
    return [this](WatcherMessage message) {
      std::lock_guard lock(mutex_);
      if (auto* note = std::get_if<ChangeNotification>(&message))
        for (const auto& path : note->paths) seen_.emplace_back(note->category, path);
      changed_.notify_all();
    };
  }
  // The bound only keeps a broken watcher from hanging the suite.
  bool saw(ChangeCategory category, const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [c, p] : seen_)
        if (c == category && p == path.string()) return true;
      return false;
    });
  }

  // Without waiting: what has been delivered so far, of any category.
  bool saw_now(const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (const auto& [c, p] : seen_)
      if (p == path.string()) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<ChangeCategory, std::string>> seen_;
};

TEST(InotifyWatcher, CategoriesAndFoldersThatAppearLater) {
  testsupport::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "old");
  std::ofstream(root / "old/f.txt") << "1";
  auto service = linux_os::make_inotify_watch_service(base::Runtime::global().io_context());
  Recorder recorder;
  auto watcher = service->create(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root.string(), true));

  std::ofstream(root / "old/f.txt", std::ios::app) << "2";
  EXPECT_TRUE(recorder.saw(ChangeCategory::Modify, root / "old/f.txt"));
  // A folder made after the start is watched as well, and what it already holds is reported.
  fs::create_directories(root / "new/inner");
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "new"));
  std::ofstream(root / "new/inner/g.txt") << "g";
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "new/inner/g.txt"));
  fs::rename(root / "old/f.txt", root / "moved.txt");
  EXPECT_TRUE(recorder.saw(ChangeCategory::Remove, root / "old/f.txt"));
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "moved.txt"));
  fs::remove(root / "moved.txt");
  EXPECT_TRUE(recorder.saw(ChangeCategory::Remove, root / "moved.txt"));
  // A folder moved within the tree is followed under its new name.
  fs::rename(root / "new", root / "renamed");
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "renamed"));
  std::ofstream(root / "renamed/inner/h.txt") << "h";
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "renamed/inner/h.txt"));
  watcher->reset();  // stops the watch; the handler is released with it

  EXPECT_FALSE((*service->create(recorder.handler()))->watch((root / "missing").string(), false));
}

// A watch is of a folder itself: a link at the watched path, even one to a folder, is refused,
// and a link below it is reported as an entry but never watched through.
TEST(InotifyWatcher, LinksAreNeverFollowed) {
  testsupport::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "real", root / "link");
  auto service = linux_os::make_inotify_watch_service(base::Runtime::global().io_context());
  Recorder recorder;
  auto refused = service->create(recorder.handler());
  ASSERT_TRUE(refused);
  auto outcome = (*refused)->watch((root / "link").string(), true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ENOTDIR);

  fs::create_directory_symlink(root / "elsewhere", root / "real/inner-link");
  auto watcher = service->create(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch((root / "real").string(), true));
  std::ofstream(root / "real/marker") << "m";
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "real/marker"));
  std::ofstream(root / "elsewhere/unseen") << "u";
  std::ofstream(root / "real/after") << "a";
  EXPECT_TRUE(recorder.saw(ChangeCategory::Create, root / "real/after"));
  EXPECT_FALSE(recorder.saw_now(root / "real/inner-link/unseen"));
}

}  // namespace
}  // namespace zorvi::platform
