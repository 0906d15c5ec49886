// A client whose output readers went away: writes fail with EPIPE instead of killing it, and it
// still ends through its exit path when its input ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.h"

// Starts the client by hand with pipes on its three standard streams, then closes the read ends of
// its output before sending any request. Every reply it writes therefore has no reader. The wait
// status then tells death by a signal from an ordinary exit.
extern char** environ;

namespace zorvi::testing {
namespace {

// The home's entries come first and inherited ones of the same name are dropped, so no name has
// two values.
std::vector<std::string> environment_with(const XdgHome& home) {
  std::vector<std::string> env = home.env();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The "=" makes the whole name match: HOME does not replace HOMEPAGE.
    for (const auto& o : home.env()) replaced = replaced || o.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  return env;
}

TEST(ClosedStreams, AClientWhoseOutputReadersAreGoneEndsNormally) {
  XdgHome home;
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child must not keep the pipe ends it inherits. Its own copy of in[1] would keep its input
  // from ever ending, and a copy of out[0] would count as a reader and prevent EPIPE.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  // A default SIGPIPE disposition, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec, so without this flag the runner's setting could
  // hide a missing one in the client.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string binary = client_binary().string();
  std::vector<std::string> args = {binary, "--headless"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = environment_with(home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  ASSERT_EQ(spawned, 0) << std::strerror(spawned) << " " << binary;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(out[0]);
  ::close(err[0]);

  std::string line = R"({"id":1,"invoke":"get_platform"})" "\n";
  for (int i = 0; i < 50; ++i) ASSERT_GT(::write(in[1], line.data(), line.size()), 0);
  ::close(in[1]);

  int status = 0;
  pid_t done = 0;
  // Polls for about ten seconds, 1000 times 10 ms, so a client that hangs fails the test instead
  // of blocking it.
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the client did not end";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace zorvi::testing
