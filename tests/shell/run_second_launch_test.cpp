// The real program, started twice on the headless backend: the second launch hands over to the
// first and ends at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "fake_shell_app.h"

namespace zorvi::shell {
namespace {

namespace fs = std::filesystem;
using platform::OrderedJson;

// A bound on waits so that a broken build fails instead of hanging; not a timing expectation.
constexpr int kPatienceMs = 15000;

// Gives nothing both when the variable is unset and when the program has not been built; the
// fixture turns either case into a skipped test.
std::optional<fs::path> program() {
  const char* build = std::getenv("ZORVI_BUILD_DIR");
  if (!build) return std::nullopt;
  fs::path p = fs::path(build) / "zorvi-desktop";
  if (!fs::exists(p)) return std::nullopt;
  return p;
}

// Owns one child process and the pipes to its standard input and output. Requests and answers are
// JSON, one object to a line. A child still running when the object goes away is killed and
// reaped, so a failed test leaves no process behind.
class Process {
 public:
  Process(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of programs started later. Otherwise the second
    // launch would inherit the write end of the first one's input, and the first would not see end
    // of input while the second held it. The copies dup2 puts on 0 and 1 do not carry the flag, so
    // they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // Only the child enters this branch, and it never leaves it: execve returns only on failure,
    // and then the child ends with 127.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<std::string> argv_text{exe.string()};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<char*> argv, envp;
      // Pointers are taken once the vector of strings is complete, since a later insertion could
      // move the text they point to. Both lists end with the null pointer execve requires.
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_text = env;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // A child that wait_exit has already reaped must not be signalled again, because the system may
  // have given its process id to another process.
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  void send(const OrderedJson& request) {
    // Dumping escapes line breaks inside strings, so the newline added here is the only one and
    // marks the end of the request.
    std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next output line that satisfies `want`; every line read is kept.
  std::optional<OrderedJson> wait_for(const std::function<bool(const OrderedJson&)>& want) {
    // Lines read earlier but not yet matched come first. A match moves the mark just past itself,
    // so anything it skipped is not offered to later waits; tests therefore have to wait for
    // things in the order they are printed.
    for (std::size_t i = seen_; i < lines_.size(); ++i) {
      if (want(lines_[i])) {
        seen_ = i + 1;
        return lines_[i];
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // The short timeout returns control to the deadline check; an interrupted poll is simply
      // tried again.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      // Zero means the child has closed its output, so waiting longer would be pointless.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
      // One read can bring several lines or only part of one. Complete lines alone are parsed, and
      // an unfinished tail waits for the next read.
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(OrderedJson::parse(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
        if (want(lines_.back())) {
          seen_ = lines_.size();
          return lines_.back();
        }
      }
    }
    return std::nullopt;
  }
  std::optional<OrderedJson> reply(int id) {
    return wait_for([id](const OrderedJson& l) { return l.contains("id") && l["id"] == id; });
  }

  // Exit code, or -1 when it did not end in time.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Checks without blocking, with a pause of 20 ms between tries, so the deadline still holds
      // for a child that never ends.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by signal is reported as 128 plus the signal number, as shells do: SIGKILL gives
        // 137 and cannot pass for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::poll(nullptr, 0, 20);
    }
    return -1;
  }
  void close_stdin() {
    ::close(stdin_);
    // Marks the descriptor as gone, so the destructor does not close a number that may since
    // belong to something else.
    stdin_ = -1;
  }
  const std::vector<OrderedJson>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  std::string pending_;
  std::vector<OrderedJson> lines_;
  std::size_t seen_ = 0;
};

class SecondLaunchBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = program();
    // The skip returns from here and the test body does not run, so the empty exe_ is never
    // started.
    if (!exe) GTEST_SKIP() << "zorvi-desktop is not built in ZORVI_BUILD_DIR";
    exe_ = *exe;
    for (const char* sub : {"run", "config", "data", "cache"}) fs::create_directories(dir_.path() / sub);
    // The XDG rules require the runtime folder to be open to its owner alone.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // This is the child's whole environment; nothing is inherited from the test process. Both
    // launches get the same list and so share one set of folders.
    env_ = {"XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(), "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(), "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
            "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin"};
  }

  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), "--headless");
    return std::make_unique<Process>(exe_, args, env_);
  }

  // Started and through setup: the scheme registration is its next-to-last step.
  std::unique_ptr<Process> start_first() {
    auto first = start({});
    EXPECT_TRUE(first->wait_for([](const OrderedJson& l) { return l.value("service", "") == "deep_link"; }));
    return first;
  }

  // When the reply or the window is absent this returns null, and reading a flag from it as bool
  // throws, which fails the test.
  OrderedJson main_window(Process& p, int id) {
    p.send(OrderedJson{{"id", id}, {"windows", true}});
    auto reply = p.reply(id);
    EXPECT_TRUE(reply);
    OrderedJson value = reply.value_or(OrderedJson())["value"];
    for (auto& w : value)
      if (w["label"] == "main") return w;
    return OrderedJson();
  }

  testing::TempDir dir_;
  fs::path exe_;
  std::vector<std::string> env_;
};

TEST_F(SecondLaunchBinaryTest, ASignInLinkIsHandedOverStoredAnnouncedAndTheWindowComesBack) {
  auto first = start_first();
  first->send(OrderedJson{{"id", 1}, {"window_event", "close_requested"}, {"window", "main"}});
  ASSERT_TRUE(first->reply(1));
  // Proves the window is hidden first; otherwise finding it visible later would say nothing about
  // the second launch.
  EXPECT_FALSE(main_window(*first, 2)["visible"].get<bool>());

  auto second = start({"zorvi://auth?token=t0k%2Ben"});
  EXPECT_EQ(second->wait_exit(), 0);

  // The event is awaited before the next window request, because waiting for reply 3 would move
  // past it. The escaped "%2B" in the link arrives decoded as "+".
  auto token = first->wait_for([](const OrderedJson& l) { return l.value("event", "") == "magic-link-token"; });
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)["payload"], "t0k+en");
  EXPECT_EQ((*token)["target"], "*");
  auto w = main_window(*first, 3);
  EXPECT_TRUE(w["visible"].get<bool>());
  EXPECT_TRUE(w["focused"].get<bool>());
  // Besides being announced, the token is kept until asked for, so it can be fetched without
  // having caught the event.
  first->send(OrderedJson{{"id", 4}, {"invoke", "take_pending_magic_link"}});
  EXPECT_EQ(first->reply(4).value_or(OrderedJson())["value"], "t0k+en");

  first->send(OrderedJson{{"id", 5}, {"quit", true}});
  EXPECT_EQ(first->wait_exit(), 0);
}

TEST_F(SecondLaunchBinaryTest, AnyOtherArgumentsOnlyBringTheWindowBack) {
  auto first = start_first();
  int id = 10;
  // A link followed by another argument, no arguments at all and a link of another scheme must
  // each show the window without being treated as a link.
  for (std::vector<std::string> args : {std::vector<std::string>{"zorvi://auth?token=t", "--more"},
                                        std::vector<std::string>{}, std::vector<std::string>{"https://example.com/"}}) {
    // The window is hidden again in each round, so the visible check below belongs to this launch
    // and not to the previous one.
    first->send(OrderedJson{{"id", ++id}, {"window_event", "close_requested"}, {"window", "main"}});
    ASSERT_TRUE(first->reply(id));
    auto second = start(args);
    EXPECT_EQ(second->wait_exit(), 0);
    // The handover is acknowledged once queued; a request sent now is answered after it has run.
    EXPECT_TRUE(main_window(*first, ++id)["visible"].get<bool>());
  }
  first->close_stdin();  // end of input quits through the normal exit path
  EXPECT_EQ(first->wait_exit(), 0);
  // Waiting for an event that must not come would use up the full patience, so the kept lines are
  // searched instead.
  for (const auto& line : first->lines()) {
    EXPECT_NE(line.value("event", ""), "magic-link-token") << line.dump();
    EXPECT_NE(line.value("event", ""), "deep-link://new-url") << line.dump();
  }
}

TEST_F(SecondLaunchBinaryTest, TheFirstRunWritesTheStartLineToTheNativeLog) {
  auto first = start_first();
  first->close_stdin();
  EXPECT_EQ(first->wait_exit(), 0);
  // The log is read after the program has ended, so nothing is still being written. The searched
  // text starts with a space and ends with a newline, which leaves room for whatever precedes the
  // level on that line.
  auto log = base::read_file(dir_.path() / "data" / "com.kandro.desktop" / "logs" / "zorvi.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" INFO app start version=0.88.17\n"), std::string::npos) << *log;
}

}  // namespace
}  // namespace zorvi::shell
