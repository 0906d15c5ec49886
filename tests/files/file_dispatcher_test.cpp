/*
 * Runs whole file commands by name and compares the JSON text they answer with. Each command is
 * started as a detached coroutine whose result reaches the test thread through a promise, so a
 * test can either wait at once or keep several commands pending. The fixture's state holds one
 * granted folder, the command permits and the grant lock. Tests take the permits or the lock
 * themselves to make commands fail or wait, and then check that the commands gave back what they
 * had taken.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/co.h"
#include "file_fixture.h"
#include "files/file_dispatcher.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

// The promise is not owned here: the caller has to keep it alive until the operation has finished,
// as the coroutine in start does with its shared pointer.
base::Awaitable<void> deliver(base::Awaitable<FileCommandOutcome> op, std::promise<FileCommandOutcome>* out) {
  out->set_value(co_await std::move(op));
}

// Starts one command on the runtime; the future has its outcome.
std::future<FileCommandOutcome> start(std::shared_ptr<FileAccessState> state, std::string name, platform::OrderedJson payload) {
  // Shared because start returns before the command ends; the coroutine's own reference keeps the
  // promise alive until the value is set.
  auto promise = std::make_shared<std::promise<FileCommandOutcome>>();
  auto future = promise->get_future();
  auto op = execute_file_command(std::move(state), std::move(name), std::move(payload));
  // The operation and the promise are passed as parameters, not captured. Parameters live in the
  // coroutine's frame, while captures would belong to the lambda object, which is gone when this
  // statement ends.
  base::spawn_detached([](base::Awaitable<FileCommandOutcome> o,
                          std::shared_ptr<std::promise<FileCommandOutcome>> p) -> base::Awaitable<void> {
    co_await deliver(std::move(o), p.get());
  }(std::move(op), promise));
  return future;
}

std::string dump(std::future<FileCommandOutcome> f) {
  // Blocks until the command has answered, so a test must first release whatever the command is
  // waiting for.
  auto outcome = f.get();
  return outcome ? outcome->dump() : "refused: " + std::string(outcome.error());
}

class Dispatcher : public testing::FileTree {
 protected:
  std::shared_ptr<FileAccessState> state;
  void SetUp() override {
    // The folder has to exist before grant_for runs, since that resolves its canonical path and
    // takes its identity from the disk.
    dir("g");
    write_file(temp / "g/a.txt", "hello");
    GrantStore store;
    store.grants.push_back(grant_for(temp / "g"));
    state = std::make_shared<FileAccessState>(std::move(store), temp / "cfg/app-file-grants.v1.json", temp / "trash",
                                              ProtectedFolders{});
  }
  std::string run(std::string name, platform::OrderedJson payload) { return dump(start(state, std::move(name), std::move(payload))); }
};

TEST_F(Dispatcher, EnvelopesListTheirMembersInByteOrder) {
  std::string stat = run("files_stat", {{"path", canon("g/a.txt")}, {"z", 1}});
  // The creation time differs from run to run, so only the text before and after the times is
  // compared. The extra key "z" must not matter.
  EXPECT_TRUE(stat.starts_with(R"({"data":{"createdAt":)")) << stat;
  EXPECT_TRUE(stat.ends_with(R"(,"name":"a.txt","path":")" + canon("g/a.txt") + R"(","sizeBytes":5,"type":"file"},"success":true})"))
      << stat;
  EXPECT_EQ(run("files_stat", {{"path", canon("g/missing")}}),
            R"({"error":"NOT_FOUND","message":"The path is unavailable.","success":false})");
  std::string roots = R"({"data":{"roots":[{"displayName":"g","path":")" + canon("g") + R"(","write":false}]},"success":true})";
  // The roots command needs no payload: a number and null give the same answer.
  EXPECT_EQ(run("files_roots", 42), roots);
  EXPECT_EQ(run("files_roots", nullptr), roots);
  EXPECT_EQ(run("files_read", {{"path", canon("g/a.txt")}}),
            R"({"data":{"bytesRead":5,"content":"hello","eof":true,"offset":0,"path":")" + canon("g/a.txt") +
                R"(","sizeBytes":5},"success":true})");
}

TEST_F(Dispatcher, RoutingTable) {
  struct Case {
    const char* name;
    platform::OrderedJson payload;
    std::string expected;
  };
  const std::string unsupported = R"({"error":"UNSUPPORTED_COMMAND","message":"The desktop file command is not supported.","success":false})";
  const std::string invalid = R"({"error":"INVALID_PAYLOAD","message":"The command payload is invalid.","success":false})";
  // Names match by exact case, so "Files_list" is unknown even with a usable path. The write to
  // "/x" has a valid payload and gets as far as the grant check, which refuses it.
  const std::vector<Case> cases = {
      {"files_copy", platform::OrderedJson::object(), unsupported},
      {"Files_list", {{"path", "/"}}, unsupported},
      {"files_list", 42, invalid},
      {"files_search", platform::OrderedJson::object(), invalid},
      {"files_stat", nullptr, invalid},
      {"files_read", {{"path", 1}}, invalid},
      {"files_watch_cancel", {{"watchId", 7}}, R"({"error":"INVALID_PAYLOAD","message":"watchId is required.","success":false})"},
      {"files_watch_cancel", {{"watchId", "w"}}, R"({"error":"WATCH_NOT_FOUND","message":"The file watch is not active.","success":false})"},
      {"files_write", {{"path", "/x"}, {"content", ""}},
       R"({"error":"PATH_OUTSIDE_GRANTS","message":"The path is outside the folders currently granted to Zorvi.","success":false})"},
      {"files_watch_start", nullptr, invalid},
      {"files_undo", {{"undoToken", 1}}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.name, c.payload), c.expected);
  }
  // Refused commands must give their permit back too; a leak would show here as fewer than 16.
  EXPECT_EQ(state->command_permits().available(), 16u);
}

TEST_F(Dispatcher, SixteenCommandsAtOnce) {
  std::vector<base::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 16; ++i) held.push_back(*state->command_permits().try_acquire());
  const std::string busy =
      R"({"error":"TOO_MANY_COMMANDS","message":"Too many local file commands are already running.","success":false})";
  // The payload 42 and the unknown name "files_copy" would each give another error if they were
  // looked at first. Getting the busy answer shows that the permit comes before both.
  for (const char* name : {"files_list", "files_roots", "files_copy", "files_write"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(name, 42), busy);
  }
  // Cancelling a watch never waits for a permit.
  EXPECT_EQ(run("files_watch_cancel", {{"watchId", "w"}}),
            R"({"error":"WATCH_NOT_FOUND","message":"The file watch is not active.","success":false})");
  // One free permit is enough for the next command to run.
  held.pop_back();
  EXPECT_TRUE(run("files_roots", nullptr).ends_with(R"("success":true})"));
}

TEST_F(Dispatcher, WhoWaitsForAGrantChange) {
  auto writer = state->grants()->lock.try_lock();
  ASSERT_TRUE(writer);
  // A listing judges its payload before it asks for the grant list.
  EXPECT_EQ(run("files_list", {{"path", 1}}),
            R"({"error":"INVALID_PAYLOAD","message":"The command payload is invalid.","success":false})");
  auto stat = start(state, "files_stat", 42);
  auto unknown = start(state, "files_copy", nullptr);
  auto list = start(state, "files_list", {{"path", canon("g")}});
  // An upload reads its payload under the hold, as the operations on the command's task do.
  auto upload = start(state, "files_transfer_upload", {{"path", 1}});
  // All four commands must be queued on the lock before the checks below; otherwise a pending
  // future could just mean that its command had not got that far.
  ASSERT_TRUE(state->grants()->lock.wait_for_waiters(4));
  EXPECT_EQ(stat.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The lock must be released before the futures are read, or dump would block forever.
  writer->unlock();
  EXPECT_EQ(dump(std::move(stat)), R"({"error":"INVALID_PAYLOAD","message":"The command payload is invalid.","success":false})");
  EXPECT_EQ(dump(std::move(upload)), R"({"error":"INVALID_PAYLOAD","message":"The command payload is invalid.","success":false})");
  EXPECT_TRUE(dump(std::move(unknown)).starts_with(R"({"error":"UNSUPPORTED_COMMAND")"));
  EXPECT_TRUE(dump(std::move(list)).ends_with(R"("nextCursor":null,"path":")" + canon("g") + R"("},"success":true})"));
  EXPECT_EQ(state->command_permits().available(), 16u);
}

TEST_F(Dispatcher, AWorkerThatCannotReportAnswersWorkerStopped) {
  // The byte 0xFF cannot occur in UTF-8, so this name cannot be reported as valid JSON text.
  dir("g/bad\xFF");
  EXPECT_EQ(run("files_list", {{"path", canon("g")}}),
            R"({"error":"FILE_IO_ERROR","message":"The local file worker stopped unexpectedly.","success":false})");
  EXPECT_EQ(state->command_permits().available(), 16u);
  // The failed worker must also let go of its hold on the grants, or a later grant change would
  // wait without end.
  EXPECT_EQ(state->grants()->lock.readers(), 0u);
}

TEST_F(Dispatcher, SearchThroughTheSpine) {
  std::string r = run("files_search", {{"query", "hello"}});
  EXPECT_EQ(r, R"({"data":{"nextCursor":null,"query":"hello","results":[{"matchedOn":"content","name":"a.txt","path":")" +
                   canon("g/a.txt") + R"(","type":"file"}],"truncated":false},"success":true})");
}

}  // namespace
}  // namespace zorvi::files
