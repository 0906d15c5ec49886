/*
 * Runs the grant commands on the runtime while the test plays the user in the folder dialog. A
 * pick hands its callback to HandDialogs and stays suspended until the test takes that callback
 * and calls or drops it. This lets a test hold several commands at a chosen point, with dialogs
 * open or a reader holding the grants lock, and check what the others do meanwhile. Results are
 * read from the reply, the shared state and the store file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/co.h"
#include "file_fixture.h"
#include "files/grant_commands.h"
#include "support/run_to_end.h"

namespace zorvi::files {
namespace {

using testing::write_file;

// A folder dialog the test answers by hand.
class HandDialogs : public platform::DialogService {
 public:
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  platform::Status message(const std::string&, const std::string&, platform::MessageKind) override { return {}; }
  void confirm(const std::string&, const std::string&, std::function<void(bool)>) override {}
  // Keeps the callback instead of answering, so the command stays suspended. Commands call this
  // from the runtime's threads, hence the lock and the notification.
  void pick_folder(const std::string& title, Done done) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    pending.push_back(std::move(done));
    opened.notify_all();
  }
  void pick_save_path(const std::string&, const std::string&, Done) override {}
  // Blocks until exactly `count` pickers are open: the commands under test reached their dialogs.
  bool wait_for_open(std::size_t count) {
    std::unique_lock lock(mutex);
    return opened.wait_for(lock, std::chrono::seconds(10), [&] { return pending.size() == count; });
  }
  // Hands out the oldest open dialog and makes the caller its owner. The list must not be empty,
  // so wait_for_open comes first.
  Done take() {
    std::lock_guard lock(mutex);
    Done d = std::move(pending.front());
    pending.erase(pending.begin());
    return d;
  }
  std::mutex mutex;
  std::condition_variable opened;
  std::vector<std::string> titles;
  std::vector<Done> pending;
};

using testsupport::start_on_runtime;


std::string text(const GrantCommandResult& r) { return r ? r->dump() : "error: " + r.error(); }

class GrantCommands : public testing::FileTree {
 protected:
  HandDialogs dialogs;
  // Declared before state, whose initializer reads it. The cfg folder does not exist yet; saving
  // creates it.
  std::filesystem::path store_file = temp / "cfg/app-file-grants.v1.json";
  std::shared_ptr<FileAccessState> state =
      std::make_shared<FileAccessState>(GrantStore{}, store_file, temp / "trash", ProtectedFolders{});
};

// Dismissing the dialog is a normal answer, null, and saves nothing. A callback destroyed without
// being called, or no dialog service at all, is an error.
TEST_F(GrantCommands, PickAnswers) {
  auto dismissed = start_on_runtime(pick_grant(state, &dialogs));
  ASSERT_TRUE(dialogs.wait_for_open(1));
  EXPECT_EQ(dialogs.titles[0], "Choose a folder Zorvi can access");
  dialogs.take()(std::nullopt);
  EXPECT_EQ(text(dismissed.get()), "null");
  EXPECT_FALSE(std::filesystem::exists(store_file));

  auto dropped = start_on_runtime(pick_grant(state, &dialogs));
  ASSERT_TRUE(dialogs.wait_for_open(1));
  dialogs.take() = nullptr;  // the request never reached the event loop
  EXPECT_EQ(text(dropped.get()), "error: The folder picker closed unexpectedly.");
  EXPECT_EQ(text(start_on_runtime(pick_grant(state, nullptr)).get()), "error: The folder picker closed unexpectedly.");
}

TEST_F(GrantCommands, TwoPicksOfOneFolderGiveOneGrant) {
  dir("a");
  auto first = start_on_runtime(pick_grant(state, &dialogs));
  auto second = start_on_runtime(pick_grant(state, &dialogs));
  // Both dialogs are open before either is answered, so neither pick can see the other's grant
  // when it starts.
  ASSERT_TRUE(dialogs.wait_for_open(2));
  auto d1 = dialogs.take();
  auto d2 = dialogs.take();
  // Answered in reverse order: whichever pick finishes second must return the grant the first one
  // added.
  d2(temp / "a");
  d1(temp / "a");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b) << text(a) << text(b);
  EXPECT_EQ((*a)["id"], (*b)["id"]);
  EXPECT_EQ(state->grants()->store.grants.size(), 1u);
  EXPECT_EQ(text(start_on_runtime(list_grants(state)).get()), "[" + a->dump() + "]");
}

TEST_F(GrantCommands, RevokeWaitsForRunningReadersAndStopsEveryWatch) {
  dir("a");
  auto pick = start_on_runtime(pick_grant(state, &dialogs));
  ASSERT_TRUE(dialogs.wait_for_open(1));
  dialogs.take()(temp / "a");
  std::string id = (*pick.get())["id"];

  WatchToken elsewhere;
  auto registration = state->watches().register_watch("w", elsewhere);
  // An unknown ID gives false, not an error, and leaves running watches alone.
  EXPECT_EQ(start_on_runtime(revoke_grant(state, "unknown")).get(), false);
  EXPECT_FALSE(elsewhere.cancelled());

  // Stands for a command that is reading the grants; the revoke needs the lock for itself.
  auto reader = state->grants()->lock.try_lock_shared();
  auto revoke = start_on_runtime(revoke_grant(state, id));
  ASSERT_TRUE(state->grants()->lock.wait_for_waiters(1));
  // Watches are cancelled before the revoke gets the lock, not after the readers have finished.
  EXPECT_TRUE(elsewhere.cancelled());
  EXPECT_EQ(revoke.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  reader->unlock();
  EXPECT_EQ(revoke.get(), true);
  EXPECT_TRUE(state->grants()->store.grants.empty());
}

// A change to the grants counts only once it is saved. Cancelling watches is the exception: it is
// not undone when the save fails.
TEST_F(GrantCommands, FailedSavesChangeNothingInMemory) {
  dir("a");
  auto pick = start_on_runtime(pick_grant(state, &dialogs));
  ASSERT_TRUE(dialogs.wait_for_open(1));
  dialogs.take()(temp / "a");
  std::string id = (*pick.get())["id"];

  // Puts a file where the store's folder belongs, so the folder cannot be created and each later
  // save fails.
  std::filesystem::remove_all(temp / "cfg");
  write_file(temp / "cfg", "a file where the folder should be");
  EXPECT_EQ(text(start_on_runtime(set_grant_write_flag(state, id, true)).get()), "error: Could not prepare the grant store.");
  WatchToken watch;
  auto registration = state->watches().register_watch("w", watch);
  auto revoked = start_on_runtime(revoke_grant(state, id)).get();
  EXPECT_EQ(revoked.error(), "Could not prepare the grant store.");
  EXPECT_TRUE(watch.cancelled());  // gone even though the revoke failed
  ASSERT_EQ(state->grants()->store.grants.size(), 1u);
  // The failed write flag command must not have left its value in memory.
  EXPECT_FALSE(state->grants()->store.grants[0].write);
}

}  // namespace
}  // namespace zorvi::files
