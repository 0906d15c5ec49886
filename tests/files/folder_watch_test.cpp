/*
 * Runs folder watches through execute_file_command and compares their JSON answers as text. A test
 * scripts messages on a fake watcher before the start, or sends them while the watch waits, then
 * moves a manual clock to end a batch window or reach the time-out. The watch runs on the
 * runtime's threads, so a test first waits until the watch sleeps on the clock, is registered or
 * has taken a message, and moves time or cancels after that. The last two tests go lower and
 * wider: one feeds the queue directly, the other uses real inotify events.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/co.h"
#include "base/file_util.h"
#include "fake_file_watcher.h"
#include "file_fixture.h"
#include "files/file_dispatcher.h"
#include "files/folder_watch.h"
#include "files/grant_commands.h"
#include "files/watch_queue.h"
#include "platform/linux/inotify_watcher.h"
#include "support/run_to_end.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using platform::ChangeCategory;
using testing::change;
using testing::grant_for;
using testing::write_file;

using testsupport::start_on_runtime;

// Blocks until the command answers, but gives up after 20 real seconds, so a watch that hangs
// shows up as a text mismatch instead of stalling the run. Failures such as WATCH_TIMEOUT arrive
// as ordinary JSON; "refused: " marks the error side of the outcome.
std::string dump(std::future<FileCommandOutcome> f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
  auto outcome = f.get();
  return outcome ? outcome->dump() : "refused: " + std::string(outcome.error());
}


// Counts the messages watches have taken off their queues.
class TakenMessages {
 public:
  TakenMessages() {
    // The hook holds a pointer to this object and may run on a runtime thread while the test
    // thread reads the count, hence the lock and the notification.
    set_watch_message_taken_hook([this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  // Clears the hook, which would otherwise keep pointing at a destroyed object.
  ~TakenMessages() { set_watch_message_taken_hook(nullptr); }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for a running total since construction, not for new messages. Messages taken before the
  // call count too, so the wait cannot miss one; false means 20 seconds passed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Answers repeat the watch ID as text, so expected results are built from this same string.
constexpr const char* kId = "6f0b8c1e-3d2a-4b5c-9e8f-0a1b2c3d4e5f";

// Fixture with one granted folder g, a scripted watcher in place of the native one and a clock
// that stands still until the test moves it.
class Watches : public testing::FileTree {
 protected:
  std::shared_ptr<FileAccessState> state;
  std::shared_ptr<testing::FakeWatchService> fake = std::make_shared<testing::FakeWatchService>();
  // In this mode a sleeping watch stays asleep until advance() reaches its deadline, so batch
  // windows and time-outs end exactly where a test says.
  base::ManualClock clock{base::ManualClock::SleepMode::Block};
  // Declared after state, so it is destroyed first and the hook is gone before the state is torn
  // down.
  TakenMessages taken;
  std::string g;

  void SetUp() override {
    dir("g/sub");
    write_file(temp / "g/file.txt", "f");
    GrantStore store;
    store.grants.push_back(grant_for(temp / "g"));
    state = std::make_shared<FileAccessState>(std::move(store), temp / "app-file-grants.v1.json", temp / "trash",
                                              ProtectedFolders{});
    state->set_file_watch_service(fake);
    state->set_clock(clock);
    // Expected answers are compared as text, so event paths and results must start from the same
    // canonical spelling of the folder.
    g = canon("g");
  }
  // A payload that passes the input checks. Tests change single members of it, and the timing
  // tests count on its 60 second time-out.
  platform::OrderedJson watch_payload(std::string id = kId) {
    return {{"path", g}, {"watchId", std::move(id)}, {"threadId", "t1"}, {"timeoutSeconds", 60}};
  }
  // Returns while the watch is still running. A test that needs it registered or asleep must wait
  // for that itself.
  std::future<FileCommandOutcome> start(platform::OrderedJson payload) {
    return start_on_runtime(execute_file_command(state, "files_watch_start", std::move(payload)));
  }
  // Runs a command to its end, so it suits commands that answer without the clock being moved.
  std::string run(std::string name, platform::OrderedJson payload) {
    return dump(start_on_runtime(execute_file_command(state, std::move(name), std::move(payload))));
  }
  // Members stand in alphabetical order here and in the expected data, because the comparison
  // covers the order as well as the values.
  std::string result(const std::string& body) { return R"({"data":)" + body + R"(,"success":true})"; }
  std::string failure(const std::string& code, const std::string& message) {
    return R"({"error":")" + code + R"(","message":")" + message + R"(","success":false})";
  }
  // Ends the batch that the scripted messages started.
  void close_window() {
    // Moving the clock too early would be lost: a window opened after the advance ends one full
    // window later, and nothing would move the clock again. The assertion leaves just this helper,
    // not the calling test.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kWatchBatchWindow);
  }
};

// Each case alters one member of a valid payload, so the failure it expects can be put down to
// that member.
TEST_F(Watches, InputsAreCheckedBeforeAnythingIsWatched) {
  struct Case {
    const char* name;
    platform::OrderedJson change;  // merged into a valid payload
    std::string expected;
  };
  const std::string invalid = failure("INVALID_WATCH", "The watch parameters are invalid.");
  const std::vector<Case> cases = {
      {"not a uuid", {{"watchId", "watch-1"}}, failure("INVALID_WATCH_ID", "The watch ID is invalid.")},
      {"timeout 0", {{"timeoutSeconds", 0}}, invalid},
      {"timeout 3601", {{"timeoutSeconds", 3601}}, invalid},
      {"empty thread", {{"threadId", ""}}, invalid},
      {"thread of 513 bytes", {{"threadId", std::string(513, 't')}}, invalid},
      {"thread of 600 bytes in 200 characters", {{"threadId", [] {
                                                   std::string s;
                                                   // One character of three bytes, so 200 rounds give
                                                   // 600 bytes. That is over 512 in bytes but not in
                                                   // characters, which shows that the limit counts
                                                   // bytes.
                                                   for (int i = 0; i < 200; ++i) s += "\xE2\x82\xAC";
                                                   return s;
                                                 }()}},
       invalid},
      {"a file", {{"path", canon("g/file.txt")}}, failure("NOT_A_DIRECTORY", "The watch path is not a directory.")},
      {"outside the grants", {{"path", root}},
       failure("PATH_OUTSIDE_GRANTS", "The path is outside the folders currently granted to Zorvi.")},
      {"bad pattern", {{"pattern", ""}}, failure("INVALID_QUERY", "A query of at most 512 characters is required.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = watch_payload();
    // update() replaces members that exist and adds those that don't, such as the pattern.
    payload.update(c.change);
    EXPECT_EQ(dump(start(payload)), c.expected);
  }
  // From here the input is valid and the watcher service fails instead: first when the watcher is
  // created, then when the folder is added to it. Both give the same code with different messages.
  fake->fail_create = true;
  EXPECT_EQ(dump(start(watch_payload())), failure("WATCH_UNAVAILABLE", "Could not create the native file watch."));
  // Must be reset, or creation would fail again and the second failure would not be reached.
  fake->fail_create = false;
  fake->fail_watch = true;
  EXPECT_EQ(dump(start(watch_payload())), failure("WATCH_UNAVAILABLE", "Could not watch that directory."));
  // Refused starts must leave neither a registration nor a held permit, or later watches would
  // find their ID taken or run out of permits.
  EXPECT_EQ(state->watches().size(), 0u);
  EXPECT_EQ(state->command_permits().available(), 16u);
}

// A time-out is the good result here: it shows that the input was accepted and the watch ran to
// its deadline.
TEST_F(Watches, AcceptedBoundsAndIdFormsRunUntilTheirTimeOut) {
  base::ManualClock advancing;  // every wait ends at its deadline at once
  state->set_clock(advancing);
  const std::string upper = "6F0B8C1E-3D2A-4B5C-9E8F-0A1B2C3D4E5F";
  struct Case {
    const char* name;
    platform::OrderedJson change;
  };
  const std::vector<Case> cases = {
      {"timeout 1", {{"timeoutSeconds", 1}}},
      {"timeout 3600", {{"timeoutSeconds", 3600}}},
      {"thread of 512 bytes", {{"threadId", std::string(512, 't')}}},
      {"braces", {{"watchId", std::string("{") + kId + "}"}}},
      {"urn", {{"watchId", std::string("urn:uuid:") + kId}}},
      {"upper case", {{"watchId", upper}}},
      {"32 digits", {{"watchId", "6f0b8c1e3d2a4b5c9e8f0a1b2c3d4e5f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = watch_payload();
    payload.update(c.change);
    // Several cases use the same ID, so a registration left behind by one would turn the next
    // answer into WATCH_EXISTS.
    EXPECT_EQ(dump(start(payload)), failure("WATCH_TIMEOUT", "The file watch timed out."));
  }
  EXPECT_EQ(state->watches().size(), 0u);
}

// With a pattern, the start includes a scan, and a match answers without any clock movement. The
// file notes.MD in a subfolder matches *.md, so case is ignored and the scan is recursive by
// default.
TEST_F(Watches, AnEntryThatAlreadyMatchesAnswersAtOnce) {
  write_file(temp / "g/sub/notes.MD", "n");
  auto payload = watch_payload();
  payload["pattern"] = "*.md";
  EXPECT_EQ(dump(start(payload)),
            result(R"({"kind":"existing","path":")" + canon("g/sub/notes.MD") +
                   R"(","rescanRequired":false,"sequence":1,"threadId":"t1","watchId":")" + kId + R"("})"));
  // notes.MD is still there and still matches, but lies in a subfolder; without recursion the
  // answer has to be top.md.
  payload["recursive"] = false;
  fake->on_start.push_back(platform::WatcherError{});  // changes lost before the scan
  write_file(temp / "g/top.md", "t");
  // The lost changes do not hide the match, they just set rescanRequired. The sequence goes on to
  // 2 although the watch is new, since both watches share one state.
  EXPECT_EQ(dump(start(payload)),
            result(R"({"kind":"existing","path":")" + canon("g/top.md") +
                   R"(","rescanRequired":true,"sequence":2,"threadId":"t1","watchId":")" + kId + R"("})"));
}

// The scan walks the folder that was authorised: swapped for a link to another folder once the
// path was checked, the path leads elsewhere, the scan does not.
TEST_F(Watches, TheScanStaysInTheFolderThatWasChecked) {
  dir("g/w");
  write_file(temp / "g/w/inside.md", "i");
  write_file(temp / "outside/secret.md", "s");
  // The swap happens while the native watch is being set up, which is after the path check and
  // before the scan.
  fake->on_watch = [&](const std::string&) {
    fs::rename(temp / "g/w", temp / "g/w-moved");
    fs::create_directory_symlink(temp / "outside", temp / "g/w");
  };
  auto payload = watch_payload();
  payload["path"] = canon("g/w");
  payload["pattern"] = "*.md";
  // Following the path again would lead to secret.md. The file found now lies under g/w-moved, yet
  // it is reported under the path that was authorised.
  EXPECT_EQ(dump(start(payload)),
            result(R"({"kind":"existing","path":")" + canon("g/w/inside.md") +
                   R"(","rescanRequired":false,"sequence":1,"threadId":"t1","watchId":")" + kId + R"("})"));
}

// Ten messages become six events. Repeats of the same kind and path merge, while a different kind
// for the same path stays separate, and the order of first arrival is kept. The top-level kind and
// path are those of the first event.
TEST_F(Watches, ChangesOfOneWindowComeAsOneBatch) {
  fake->on_start = {change(ChangeCategory::Create, {g + "/a"}), change(ChangeCategory::Modify, {g + "/a"})};
  // Five equal changes that must show up as one event.
  for (int i = 0; i < 5; ++i) fake->on_start.push_back(change(ChangeCategory::Modify, {g + "/b"}));
  // One message with two paths gives two events, and /a appears again because this kind is new for
  // it.
  fake->on_start.push_back(change(ChangeCategory::Access, {g + "/c", g + "/a"}));
  fake->on_start.push_back(change(ChangeCategory::Other, {g + "/d"}));
  // Names no path, so it adds nothing to the batch.
  fake->on_start.push_back(change(ChangeCategory::Remove, {}));
  auto watch = start(watch_payload());
  close_window();
  EXPECT_EQ(dump(std::move(watch)),
            result(R"({"events":[{"kind":"created","path":")" + g + R"(/a"},{"kind":"modified","path":")" + g +
                   R"(/a"},{"kind":"modified","path":")" + g + R"(/b"},{"kind":"accessed","path":")" + g +
                   R"(/c"},{"kind":"accessed","path":")" + g + R"(/a"},{"kind":"other","path":")" + g +
                   R"(/d"}],"kind":"created","path":")" + g +
                   R"(/a","rescanRequired":false,"sequence":1,"threadId":"t1","watchId":")" + kId + R"("})"));
}

// A batch that has begun outlives the watch's deadline. The change arrives at 59.8 s of 60; at
// 60.2 s the window is still open, and at 60.4 s it has ended and the batch is the answer, not
// WATCH_TIMEOUT. The test thus needs a window longer than 400 ms and no longer than 600 ms.
TEST_F(Watches, ChangesArrivingWhileWaiting) {
  // Read before the start; the clock stands still until the first advance, so this is the watch's
  // own deadline.
  const auto deadline = clock.steady_now() + std::chrono::seconds(60);
  auto watch = start(watch_payload());
  ASSERT_TRUE(clock.wait_for_waiters(1));  // waiting for the first change or the deadline
  clock.advance(std::chrono::milliseconds(59'800));
  // Only changes with paths start a batch; this one's window ends after the deadline.
  ASSERT_TRUE(fake->send(change(ChangeCategory::Modify, {})));
  ASSERT_TRUE(fake->send(change(ChangeCategory::Create, {g + "/late"})));
  // Both messages must be taken before time moves on, or the window would open later than 59.8 s
  // and the sums below would not hold.
  ASSERT_TRUE(taken.wait_for(2));
  ASSERT_TRUE(clock.wait_for_alarms_after(deadline));  // the window's end, the only wait left
  clock.advance(std::chrono::milliseconds(400));  // past the deadline, within the window
  // Nothing is due, so nothing wakes the watch: it cannot have answered.
  EXPECT_EQ(watch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The second change's wake-up may still be spent on a wait that ends at once; the window's
  // wait comes back after it.
  EXPECT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(dump(std::move(watch)),
            result(R"({"events":[{"kind":"created","path":")" + g + R"(/late"}],"kind":"created","path":")" + g +
                   R"(/late","rescanRequired":false,"sequence":1,"threadId":"t1","watchId":")" + kId + R"("})"));
}

// 200 different files exceed the 128 entries a batch keeps. The first 128 stay, the rest are
// dropped, and the answer turns into an overflow without a path that asks for a rescan.
TEST_F(Watches, ABatchKeepsAtMost128Entries) {
  for (int i = 0; i < 200; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so name order equals number order.
    std::string name = "f" + std::to_string(1000 + i) + ".txt";
    fake->on_start.push_back(change(ChangeCategory::Create, {g + "/" + name}));
    write_file(temp / "g" / name, "");
  }
  auto watch = start(watch_payload());
  close_window();
  auto plain = platform::OrderedJson::parse(dump(std::move(watch)))["data"];
  EXPECT_EQ(plain["kind"], "overflow");
  EXPECT_FALSE(plain.contains("path"));
  EXPECT_EQ(plain["rescanRequired"], true);
  ASSERT_EQ(plain["events"].size(), 128u);
  // Index 127 is the last entry kept: 1000 + 127 gives f1127.
  EXPECT_EQ(plain["events"][127]["path"], g + "/f1127.txt");

  // With a pattern every name matches; none is there at the start, so the scan after the
  // batch finds the first in name order among those there by then.
  fake->on_start.clear();
  // Announces the names from f1199 down to f1000, the reverse of name order, so that the first
  // event and the first match of the scan differ. Removing the files keeps the scan at the start
  // from answering.
  for (int i = 199; i >= 0; --i) {
    std::string name = "f" + std::to_string(1000 + i) + ".txt";
    fake->on_start.push_back(change(ChangeCategory::Create, {g + "/" + name}));
    fs::remove(temp / "g" / name);
  }
  auto payload = watch_payload();
  payload["pattern"] = "f1*";
  auto patterned_watch = start(payload);
  // The watch sleeps on its window now, so the scan at the start is over and the files written
  // next are left to the scan after the batch.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Written before f1001, so the answer below comes from name order and not from the order of
  // creation.
  write_file(temp / "g/f1005.txt", "");
  write_file(temp / "g/f1001.txt", "");
  clock.advance(kWatchBatchWindow);
  auto patterned = platform::OrderedJson::parse(dump(std::move(patterned_watch)))["data"];
  // A file found by the scan takes the place of the overflow as kind and path, while the 128
  // events and rescanRequired stay.
  EXPECT_EQ(patterned["kind"], "existing");
  EXPECT_EQ(patterned["path"], g + "/f1001.txt");
  EXPECT_EQ(patterned["events"][0]["path"], g + "/f1199.txt");
  EXPECT_EQ(patterned["rescanRequired"], true);
  EXPECT_EQ(patterned["events"].size(), 128u);
}

// Each way of losing changes has to end in an overflow that asks for a rescan. A loss before any
// batch answers at once; a loss within a batch waits for the window and keeps the events gathered
// so far.
TEST_F(Watches, LostChanges) {
  struct Case {
    const char* name;
    std::vector<platform::WatcherMessage> script;
    bool batch;  // the answer ends a batch (and so waits for its window)
    // The expected events as a JSON array; empty means the answer has no such member.
    std::string events;
  };
  std::vector<std::string> many;
  // 65 paths, one more than a message may carry.
  for (int i = 0; i < 65; ++i) many.push_back(g + "/m" + std::to_string(i));
  std::vector<platform::WatcherMessage> full;
  // Equal changes merge into one entry, so 300 of them cannot reach the limit of 128 entries; the
  // overflow has to come from the queue.
  for (int i = 0; i < 300; ++i) full.push_back(change(ChangeCategory::Create, {g + "/q"}));
  const std::vector<Case> cases = {
      {"a watcher error", {platform::WatcherError{}}, false, ""},
      {"a rescan flag", {change(ChangeCategory::Any, {g + "/x"}, true)}, false, ""},
      {"a full queue", full, false, ""},
      {"more than 64 paths", {change(ChangeCategory::Create, many)}, false, ""},
      {"an error within a batch", {change(ChangeCategory::Create, {g + "/y"})}, true,
       R"([{"kind":"created","path":")" + g + R"(/y"}])"},
  };
  // The cases share one state, so the sequence runs from 1 to 5 across their watches.
  int sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->on_start = c.script;
    auto watch = start(watch_payload());
    // The other cases leave the clock alone: a watch that wrongly waited for a window would end as
    // "no answer".
    if (c.batch) {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      // The change that opened the batch is already counted, so the error is the message after
      // this total.
      const auto before = taken.count();
      ASSERT_TRUE(fake->send(platform::WatcherError{}));
      ASSERT_TRUE(taken.wait_for(before + 1));
      // Taking the error wakes the watch. It has to be asleep on the window again before the clock
      // moves.
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(kWatchBatchWindow);
    }
    std::string events = c.events.empty() ? "" : R"("events":)" + c.events + ",";
    EXPECT_EQ(dump(std::move(watch)), result("{" + events + R"("kind":"overflow","rescanRequired":true,"sequence":)" +
                                              std::to_string(++sequence) + R"(,"threadId":"t1","watchId":")" + kId +
                                              R"("})"));
  }
}

// The pattern is applied to each path, not to whole messages: x.md is kept while skip.txt from the
// same message is dropped. Y.MD matches regardless of case.
TEST_F(Watches, APatternIgnoresOtherNames) {
  auto payload = watch_payload();
  payload["pattern"] = "*.md";
  // The path ending in a slash has no file name to match, so it is ignored like other.txt.
  fake->on_start = {change(ChangeCategory::Create, {g + "/other.txt"}), change(ChangeCategory::Create, {g + "/"}),
                    change(ChangeCategory::Create, {g + "/x.md", g + "/skip.txt"}),
                    change(ChangeCategory::Modify, {g + "/sub/Y.MD"})};
  auto watch = start(payload);
  close_window();
  EXPECT_EQ(dump(std::move(watch)),
            result(R"({"events":[{"kind":"created","path":")" + g + R"(/x.md"},{"kind":"modified","path":")" + g +
                   R"(/sub/Y.MD"}],"kind":"created","path":")" + g +
                   R"(/x.md","rescanRequired":false,"sequence":1,"threadId":"t1","watchId":")" + kId + R"("})"));
}

TEST_F(Watches, TimeOutAndAWatcherThatEnds) {
  auto watch = start(watch_payload());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(59));
  // Nothing is due, so nothing wakes the watch: it cannot have answered.
  EXPECT_EQ(watch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // 59 + 1 s lands exactly on the deadline, which already counts as timed out.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(dump(std::move(watch)), failure("WATCH_TIMEOUT", "The file watch timed out."));

  // Uses the same ID again, which works because the timed-out watch has left the registry.
  auto ended = start(watch_payload());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The watcher ends with the full 60 seconds left, so the answer must come from its end and not
  // from the clock.
  fake->end_newest();
  EXPECT_EQ(dump(std::move(ended)), failure("WATCH_CLOSED", "The native file watch closed unexpectedly."));
  EXPECT_EQ(state->watches().size(), 0u);
}

TEST_F(Watches, CancelByIdWhileEveryPermitIsHeld) {
  auto watch = start(watch_payload());
  // Cancelling finds watches through the registry, so the test waits until this one is entered.
  ASSERT_TRUE(state->watches().wait_for_size(1)) << state->watches().size() << " watches";
  std::vector<base::AsyncSemaphore::Permit> held;
  while (auto permit = state->command_permits().try_acquire()) held.push_back(std::move(*permit));
  // A running watch keeps one of the 16 permits for itself, which leaves 15 to take.
  EXPECT_EQ(held.size(), 15u);
  // Another form of the same UUID is another watch; the same text is taken.
  EXPECT_EQ(run("files_watch_cancel", {{"watchId", "{6f0b8c1e-3d2a-4b5c-9e8f-0a1b2c3d4e5f}"}}),
            failure("WATCH_NOT_FOUND", "The file watch is not active."));
  // Unlike the cancel above, which answered with no permit free, a start needs one. Without this
  // the start would not get as far as the check for a duplicate ID.
  held.pop_back();
  EXPECT_EQ(dump(start(watch_payload())), failure("WATCH_EXISTS", "That watch is already active."));
  EXPECT_EQ(run("files_watch_cancel", {{"watchId", kId}}), result(std::string(R"({"cancelled":true,"watchId":")") + kId + R"("})"));
  EXPECT_EQ(dump(std::move(watch)), failure("WATCH_CANCELLED", "The file watch was cancelled."));
  EXPECT_EQ(run("files_watch_cancel", {{"watchId", kId}}), failure("WATCH_NOT_FOUND", "The file watch is not active."));
  EXPECT_FALSE(fake->newest_alive());  // the native watch is gone with it
  held.clear();
  // The 15 held here and the one of the cancelled watch are all back.
  EXPECT_EQ(state->command_permits().available(), 16u);
}

// The pattern matches none of the 3000 files, so the scan cannot answer by itself. Whether the
// cancel lands in the scan or in the wait after it, the answer has to be the same.
TEST_F(Watches, ACancelledScanStops) {
  dir("g/deep");
  for (int i = 0; i < 3000; ++i) write_file(temp / "g/deep" / ("n" + std::to_string(i)), "");
  auto payload = watch_payload();
  payload["pattern"] = "nothing-matches";
  auto watch = start(payload);
  ASSERT_TRUE(state->watches().wait_for_size(1)) << state->watches().size() << " watches";
  state->watches().cancel_all();
  EXPECT_EQ(dump(std::move(watch)), failure("WATCH_CANCELLED", "The file watch was cancelled."));
}

TEST_F(Watches, RevokingAGrantCancelsEveryWatch) {
  std::vector<std::future<FileCommandOutcome>> watches;
  // Distinct IDs let three watches run on the same folder at once.
  const char* ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                       "00000000-0000-4000-8000-000000000003"};
  for (const char* id : ids) watches.push_back(start(watch_payload(id)));
  ASSERT_TRUE(state->watches().wait_for_size(3)) << state->watches().size() << " watches";
  auto revoked = start_on_runtime(revoke_grant(state, state->grants()->store.grants[0].id));
  // get() has no time limit, so this bounded wait turns a revoke that hangs into a failure.
  ASSERT_EQ(revoked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(revoked.get(), true);
  for (auto& w : watches) EXPECT_EQ(dump(std::move(w)), failure("WATCH_CANCELLED", "The file watch was cancelled."));
  EXPECT_EQ(state->watches().size(), 0u);
  cancel_all_file_watches(*state);  // nothing running: nothing happens
}

// Works on the queue without a watch. The overflow flag lies beside the messages, so a loss can be
// marked even when the queue takes nothing more.
TEST_F(Watches, ForwardingMarksLostChanges) {
  auto queue = std::make_shared<WatchQueue>();
  {
    WatchSender sender(queue);
    forward_watch_event(sender, change(ChangeCategory::Create, {"/a"}));
    EXPECT_FALSE(queue->overflow().load());
    std::vector<std::string> paths(65, "/p");
    forward_watch_event(sender, change(ChangeCategory::Create, paths));
    // Reads and resets the flag, so the check after close() can only see a new loss.
    EXPECT_TRUE(queue->overflow().exchange(false));
    auto first = queue->try_receive();
    auto second = queue->try_receive();
    ASSERT_TRUE(first.message && second.message);
    // The message with 65 paths is delivered all the same, cut to the limit.
    EXPECT_EQ(std::get<platform::ChangeNotification>(*second.message).paths.size(), kMaxNotificationPaths);
    queue->close();
    // A closed queue refuses the message, and that counts as a lost change too.
    forward_watch_event(sender, change(ChangeCategory::Create, {"/gone"}));
    EXPECT_TRUE(queue->overflow().load());
  }
  // Both messages were received above, so nothing is left in front of the closed state.
  EXPECT_TRUE(queue->try_receive().closed);
}

// The real watcher on this machine's kernel.
TEST(InotifyWatch, ReportsARealChange) {
  testsupport::TempDir temp;
  std::filesystem::create_directories(temp.path() / "g/sub");
  GrantStore store;
  store.grants.push_back(grant_for(temp.path() / "g"));
  auto state = std::make_shared<FileAccessState>(std::move(store), temp.path() / "grants.json", temp.path() / "trash",
                                                 ProtectedFolders{});
  state->set_file_watch_service(platform::linux_os::make_inotify_watch_service(base::Runtime::global().io_context()));
  // Events are compared with this path as text, so links in the temporary path must be resolved
  // first.
  std::string g = *base::canonical_existing((temp.path() / "g").string());
  struct Case {
    const char* name;
    std::string relative;
  };
  for (const Case& c : {Case{"in the folder", "new.txt"}, Case{"in a subfolder", "sub/deeper.md"}}) {
    SCOPED_TRACE(c.name);
    // The time-out is longer than the 20 seconds dump() waits, so a missed change ends as "no
    // answer". No recursive member is given, so the subfolder case relies on the default.
    platform::OrderedJson payload = {{"path", g}, {"watchId", kId}, {"threadId", "t"}, {"timeoutSeconds", 30}};
    auto watch = start_on_runtime(execute_file_command(state, "files_watch_start", payload));
    ASSERT_TRUE(state->watches().wait_for_size(1)) << state->watches().size() << " watches";
    write_file(temp.path() / "g" / c.relative, "x");
    auto answer = platform::OrderedJson::parse(dump(std::move(watch)));
    ASSERT_EQ(answer["success"], true) << answer.dump();
    // Writing a new file also reports modifications, but the top-level kind comes from the first
    // event, the creation.
    EXPECT_EQ(answer["data"]["kind"], "created");
    EXPECT_EQ(answer["data"]["path"], g + "/" + c.relative);
    EXPECT_EQ(answer["data"]["rescanRequired"], false);
    // Both cases use kId, so the first watch must leave the registry before the second starts.
    ASSERT_TRUE(state->watches().wait_for_size(0)) << state->watches().size() << " watches";
    std::filesystem::remove(temp.path() / "g" / c.relative);  // before the next watch starts
  }
}

}  // namespace
}  // namespace zorvi::files
