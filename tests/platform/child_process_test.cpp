/*
 * Drives real child programs from start to end and checks what the parent gets back against what
 * the child saw. The children are fake tools written into a temporary directory; they act out a
 * short script and record their arguments, environment, input and pid. Tests of output, input and
 * time limits go through run(), which spawns the command and collects it inside a coroutine, while
 * tests of refusal, process groups and killing call ChildProcess::spawn themselves. Where a test
 * looks at a recorded pid, it first makes sure that the fake has recorded its call. The last two
 * tests set contain_tree and expect the same visible results.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/fake_tool.h"
#include "support/run_to_end.h"
#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

namespace asio = boost::asio;
using testsupport::FakeTool;
using testsupport::process_gone;
using testsupport::run_to_end;
using namespace std::chrono_literals;

// Folds both stages into one result: a failed spawn comes back as a ChildRunError of kind Io
// carrying the spawn's text, so callers check a single expected. An absent input or limit stays
// absent all the way to collect_child.
std::expected<ChildOutput, ChildRunError> run(ChildCommand command, std::optional<std::string> input = std::nullopt,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  // The lambda captures nothing and takes its data as parameters, because parameters are moved
  // into the coroutine frame and live as long as it does; captures would live in the closure
  // object instead.
  return run_to_end([](ChildCommand c, std::optional<std::string> in,
                   std::optional<std::chrono::milliseconds> l) -> asio::awaitable<std::expected<ChildOutput, ChildRunError>> {
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(c, executor);
    if (!child) co_return std::unexpected(ChildRunError{ChildRunError::Kind::Io, child.error()});
    // The view points into the parameter held by the coroutine frame, so its bytes stay valid
    // across the co_await below.
    std::optional<std::string_view> view;
    if (in) view = *in;
    std::optional<std::chrono::steady_clock::duration> time_limit;
    if (l) time_limit = *l;
    co_return co_await collect_child(*child, view, time_limit);
  }(std::move(command), std::move(input), limit));
}

// GoogleTest builds a new fixture object for each test, so the directory, and with it the calls
// recorded by the fakes, is not shared between tests.
class ChildProcessTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

// Bare names are looked up over absolute entries only: an empty or relative entry would run a
// file of whatever folder the client happens to stand in.
TEST_F(ChildProcessTest, BareNamesResolveOverAbsoluteEntriesOnly) {
  // Two executables of the same name, so the resolved path tells which PATH entry won.
  FakeTool first(dir / "a/tool");
  FakeTool second(dir / "b/tool");
  // Right name but no execute permission: the search has to pass over it and go on to the next
  // entry.
  testsupport::write_file(dir / "plain/tool", "not executable");
  FakeTool local(dir / "tool");  // in the current folder below
  auto old_cwd = std::filesystem::current_path();
  // From here on the relative entries name real executables: "." holds tool, and "a:b" holds
  // a/tool and b/tool. Their refusal below therefore comes from the rule on entries and not from
  // missing files.
  std::filesystem::current_path(dir.path());

  // A leading, trailing or doubled colon makes an empty entry, which by Unix custom means the
  // current folder. With ":" followed by the path of b, the copy in the current folder is passed
  // over and b/tool is found; with "::" nothing is left to search, so the result is an error.
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {(dir / "a").string() + ":" + (dir / "b").string(), (dir / "a/tool").string()},
      {(dir / "plain").string() + ":" + (dir / "b").string(), (dir / "b/tool").string()},
      {":" + (dir / "b").string(), (dir / "b/tool").string()},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a:b", std::nullopt},
      {"::", std::nullopt},
      {(dir / "a").string() + "/", (dir / "a/tool").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_program("tool", c.path);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      // An entry with a trailing slash may join to a path with a doubled slash, so the result is
      // normalised before comparing.
      EXPECT_EQ(std::filesystem::path(*resolved).lexically_normal(), std::filesystem::path(*c.expected));
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), "No such file or directory");
    }
  }
  // Three edges of the lookup: an absent PATH finds nothing, a name with a slash is returned
  // unchanged without a search, and an empty name fails even though the folder exists.
  EXPECT_FALSE(resolve_program("tool", std::nullopt).has_value());
  EXPECT_EQ(resolve_program("./tool", "").value(), "./tool");
  EXPECT_FALSE(resolve_program("", (dir / "a").string()).has_value());

  // A child given an empty PATH entry never starts the current folder's copy.
  ChildCommand command{.program = "tool"};
  // Holds an empty entry and ".", both of which stand for the current folder, where an executable
  // copy is waiting.
  command.set_env("PATH", ":.");
  EXPECT_FALSE(ChildProcess::spawn(command, base::Runtime::global().executor()).has_value());
  EXPECT_EQ(local.call_count(), 0u);
  // The current directory belongs to the whole process, so later tests would otherwise start in
  // this test's folder.
  std::filesystem::current_path(old_cwd);
}

TEST_F(ChildProcessTest, ArgumentsAndEnvironmentReachTheChildExactly) {
  FakeTool tool(dir / "bin/tool", "* out hello\\n\n* err warn\n* exit 0\n");
  ::setenv("ZORVI_CHILD_TEST_REMOVED", "x", 1);
  ::setenv("ZORVI_CHILD_TEST_KEPT", "kept", 1);
  // Each argument is one a shell would change: split at the space, run as a command, drop as empty
  // or cut at the semicolon. They must arrive as separate, unaltered argv entries.
  ChildCommand command{.program = "tool", .args = {"a b", "$(touch pwned)", "", "semi;colon"}};
  // The bare name is found through the PATH set on the command, as the fake lives in the temporary
  // bin folder.
  command.set_env("PATH", (dir / "bin").string());
  // Setting the same name twice must leave one value, the later one.
  command.set_env("ZORVI_CHILD_TEST_SET", "first").set_env("ZORVI_CHILD_TEST_SET", "second");
  command.remove_env("ZORVI_CHILD_TEST_REMOVED");
  // Has to run before the two variables are unset: KEPT reaches the child by inheritance from this
  // process, and REMOVED proves something only while it is still set here.
  auto output = run(command);
  ::unsetenv("ZORVI_CHILD_TEST_REMOVED");
  ::unsetenv("ZORVI_CHILD_TEST_KEPT");
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->out, "hello\n");
  EXPECT_EQ(output->err, "warn");
  EXPECT_TRUE(output->status.success());

  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  // argv[0] is the bare name as it was given, not the path it resolved to.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"tool", "a b", "$(touch pwned)", "", "semi;colon"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_EQ(calls[0].env_value("ZORVI_CHILD_TEST_SET"), "second");
  EXPECT_EQ(calls[0].env_value("ZORVI_CHILD_TEST_KEPT"), "kept");
  EXPECT_EQ(calls[0].env_value("ZORVI_CHILD_TEST_REMOVED"), std::nullopt);
  EXPECT_EQ(calls[0].env_value("PATH"), (dir / "bin").string());
}

// What execve would cut at a NUL is refused whole, for a contained child too, and nothing starts.
TEST_F(ChildProcessTest, TextsThatCannotReachTheChildWholeAreRefused) {
  using namespace std::string_literals;
  FakeTool tool(dir / "tool", "* exit 0\n");
  // The s suffix makes std::string literals that keep the NUL, so "a\0b"s has length 3; a plain
  // literal converted to a string would stop after "a" and the case would test nothing.
  struct Case {
    const char* name;
    ChildCommand command;
    std::string error;
  } cases[] = {
      {"a value", ChildCommand{.program = tool.path().string(), .env = {{"ZORVI_AGENT_ID", "a\0b"s}}},
       "the value of ZORVI_AGENT_ID holds a NUL character"},
      {"an argument", ChildCommand{.program = tool.path().string(), .args = {"x\0y"s}},
       "an argument holds a NUL character"},
      {"the program", ChildCommand{.program = tool.path().string() + "\0x"s}, "the program name holds a NUL character"},
      {"a name with =", ChildCommand{.program = tool.path().string(), .env = {{"A=B", "c"}}},
       "an environment variable name is empty or holds \"=\" or a NUL character"},
      {"an empty name", ChildCommand{.program = tool.path().string(), .env = {{"", "c"}}},
       "an environment variable name is empty or holds \"=\" or a NUL character"},
  };
  for (auto& c : cases) {
    for (bool contained : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (contained ? ", contained" : ""));
      // The same command is tried in both modes, ten spawns in all, and the tool's call count must
      // still be zero after the last one.
      c.command.contain_tree = contained;
      auto child = ChildProcess::spawn(c.command, base::Runtime::global().executor());
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error(), c.error);
    }
  }
  EXPECT_EQ(tool.call_count(), 0u);
}

TEST_F(ChildProcessTest, ExitStatusTexts) {
  // Code 0 is still worded as an exit code, and a status with a signal is worded by the signal
  // alone.
  EXPECT_EQ((ExitStatus{.code = 3}).describe(), "exit code: 3");
  EXPECT_EQ((ExitStatus{.code = 0}).describe(), "exit code: 0");
  EXPECT_EQ((ExitStatus{.signal = 9}).describe(), "signal: 9");

  FakeTool tool(dir / "tool", "* exit 7\n");
  auto output = run(ChildCommand{.program = tool.path().string()});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->status, (ExitStatus{.code = 7}));
}

// A missing file and a file without execute permission must both fail the spawn itself, with the
// system's text for the error, so a caller need not wait for a child to learn that it could not
// start.
TEST_F(ChildProcessTest, AStartFailureCarriesTheSystemText) {
  auto missing = ChildProcess::spawn(ChildCommand{.program = (dir / "nothing").string()}, base::Runtime::global().executor());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  testsupport::write_file(dir / "plain", "x");
  auto not_executable = ChildProcess::spawn(ChildCommand{.program = (dir / "plain").string()}, base::Runtime::global().executor());
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

TEST_F(ChildProcessTest, TheChildLeadsItsOwnProcessGroup) {
  FakeTool tool(dir / "tool", "* sleep 5000\n");
  // Declared outside the block because the child object is already destroyed when the pid is
  // checked.
  int pid = 0;
  {
    auto child = ChildProcess::spawn(ChildCommand{.program = tool.path().string()}, base::Runtime::global().executor());
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // A process leads its group when the group id equals its own pid.
    EXPECT_EQ(::getpgid(pid), pid);
    // Two layers: value() says that the query worked, and the inner nullopt that the child has not
    // exited yet.
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
  }  // dropped while running: killed, and reaped without a thread
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ChildProcessTest, ALimitKillsTheChild) {
  FakeTool tool(dir / "tool", "* sleep 30000\n");
  // Long enough for the fake to have recorded its call on a loaded machine.
  auto output = run(ChildCommand{.program = tool.path().string()}, std::nullopt, 1500ms);
  // Running into the limit is reported as an error of its own kind, not as an output whose status
  // holds a signal.
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ChildRunError::Kind::TimedOut);
  // One recorded call proves that the tool had really started, and gives the pid that must have
  // vanished.
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(process_gone(calls[0].pid));
}

// Cancelling the waiting coroutine (a dropped command) kills the child.
TEST_F(ChildProcessTest, AnAbandonedWaitKillsTheChild) {
  FakeTool tool(dir / "tool", "* sleep 30000\n");
  // Asio's cancellation signals are not thread-safe. The coroutine runs on this strand and the
  // emit is posted to the same one, so the two cannot overlap.
  auto strand = asio::make_strand(base::Runtime::global().io_context());
  asio::cancellation_signal signal;
  // The completion handler sets this, which lets the test thread wait for the coroutine's end. The
  // handler ignores the exception, so an ending by throw counts as well.
  std::promise<void> ended;
  asio::co_spawn(strand,
                 [](std::string program) -> asio::awaitable<void> {
                   auto executor = co_await asio::this_coro::executor;
                   ChildCommand command{.program = program};
                   auto child = ChildProcess::spawn(command, executor);
                   if (!child) co_return;
                   // The child is a local of this coroutine, so when the cancelled wait ends the
                   // coroutine, the child object goes with it; dropping a running child kills it.
                   co_await collect_child(*child);
                 }(tool.path().string()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  // Cancelling sooner could stop the coroutine before it had spawned anything, and there would be
  // no pid to check.
  ASSERT_TRUE(tool.wait_for_calls(1));
  ASSERT_EQ(tool.call_count(), 1u);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(process_gone(tool.calls()[0].pid));
}

TEST_F(ChildProcessTest, InputIsWrittenWholeAndThenClosed) {
  FakeTool tool(dir / "tool", "* stdin\n");
  ChildCommand command{.program = tool.path().string(), .in = Stdio::Pipe};
  // One mebibyte, 1,048,576 bytes, is far more than the 65,536 a Linux pipe holds by default, so
  // the writing has to go on while the child reads. A child that reads to the end of its input
  // finishes only once the pipe is closed.
  std::string big(1 << 20, 'x');
  auto output = run(command, big);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(tool.calls()[0].input, big);
}

TEST_F(ChildProcessTest, AChildThatClosesItsInputFailsTheWrite) {
  FakeTool tool(dir / "tool", "* closein\n* sleep 300\n");
  ChildCommand command{.program = tool.path().string(), .in = Stdio::Pipe};
  // The input is larger than the pipe can hold, so part of it is still unwritten when the reader
  // goes away. The limit only bounds the test: the expected error is the failed write, not the
  // timeout. "Broken pipe" can come back as an error only where SIGPIPE does not end the writing
  // process.
  auto output = run(command, std::string(1 << 20, 'x'), 10s);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ChildRunError::Kind::WriteFailed);
  EXPECT_EQ(output.error().message, "Broken pipe");
}

}  // namespace
}  // namespace zorvi::platform

namespace zorvi::platform {
namespace {

// Under a supervisor the child looks as it does without one: its id, output, exit and kill.
TEST_F(ChildProcessTest, AContainedChildReportsItsOwnExitAndOutput) {
  FakeTool tool(dir / "tool", "* out hello\n* err warn\n* exit 3\n");
  ChildCommand command{.program = tool.path().string(), .contain_tree = true};
  auto output = run(command);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->out, "hello");
  EXPECT_EQ(output->err, "warn");
  EXPECT_EQ(output->status, (ExitStatus{.code = 3}));

  // Although a supervisor stands between the two, a program that cannot start must still fail the
  // spawn, not show up later as an exit status.
  auto missing = ChildProcess::spawn(ChildCommand{.program = (dir / "nothing").string(), .contain_tree = true},
                                     base::Runtime::global().executor());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(ChildProcessTest, AKillEndsTheContainedChildAndLeavesItsOrphansToTheReaper) {
  FakeTool orphan(dir / "orphan", "* sleep 30000\n");
  // The tool starts the orphan and then sleeps, so both are running when the kill comes.
  FakeTool tool(dir / "tool", "* spawn " + orphan.path().string() + "\n* sleep 30000\n");
  auto child = ChildProcess::spawn(ChildCommand{.program = tool.path().string(), .contain_tree = true},
                                   base::Runtime::global().executor());
  ASSERT_TRUE(child.has_value());
  // The orphan's pid is known only from its own record, so this must come before orphan.calls() is
  // read.
  ASSERT_TRUE(orphan.wait_for_calls(1));
  ASSERT_EQ(orphan.call_count(), 1u);
  // pid() names the tool itself and not the supervisor above it.
  EXPECT_EQ(tool.calls()[0].pid, child->pid());
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  child->kill();
  // The kill only asks for the end; waiting is what yields the final status, here the signal and
  // not an exit code.
  auto status = run_to_end(child->async_wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  // The orphan was outside the child's group: it lives on (as it would outside the supervisor).
  int orphan_pid = orphan.calls()[0].pid;
  // Signal 0 delivers nothing and only tests whether the process exists. The orphan is then killed
  // by hand, or it would sleep on after the test.
  EXPECT_EQ(::kill(orphan_pid, 0), 0);
  ::kill(orphan_pid, SIGKILL);
  EXPECT_TRUE(testsupport::process_dead(orphan_pid));
}

}  // namespace
}  // namespace zorvi::platform
