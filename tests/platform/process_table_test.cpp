#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/async.h"
#include "platform/child_process.h"
#include "platform/linux/process_table.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeTool;

// Asks for the rest of processes that carry a mark or run the fake named "wanted".
SnapshotNeeds needs_for_test() {
  return SnapshotNeeds{
      .environ_names = {"ZORVI_MARK", "ZORVI_OTHER"},
      .wants_rest =
          [](const ProcessRecord& r) {
            return r.exe && (!r.environ.empty() || fs::path(*r.exe).filename() == "wanted");
          },
  };
}

const ProcessRecord* find(const std::vector<ProcessRecord>& records, int pid) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const ProcessRecord& r) { return r.pid == static_cast<std::uint32_t>(pid); });
  return it == records.end() ? nullptr : &*it;
}

// The entries of the kept variables, in the process's own order.
std::vector<std::string> kept(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& e : environ)
    if (e.starts_with("ZORVI_MARK=") || e.starts_with("ZORVI_OTHER=")) out.push_back(e);
  return out;
}

class ProcessTableTest : public ::testing::Test {
 protected:
  ProcessTableTest()
      : wanted(dir / "bin/wanted", "* sleep 30000\n"), plain(dir / "bin/plain", "* sleep 30000\n") {}

  // Running the program once this returns: the start waits for the exec.
  int start(const FakeTool& tool, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    ChildCommand command{.program = tool.path().string(), .args = std::move(args)};
    command.in = command.out = command.err = Stdio::Null;
    for (auto& [k, v] : env) command.set_env(k, v);
    auto child = ChildProcess::spawn(command, base::Runtime::global().executor());
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    int pid = child->pid();
    children.push_back(std::move(*child));
    return pid;
  }

  testsupport::TempDir dir;
  FakeTool wanted, plain;
  std::vector<ChildProcess> children;  // killed as they go
};

// A look with needs gives of each process it wants exactly what a full snapshot holds of it, with
// the named variables' entries alone, and leaves every other one out, and the one it names unread.
TEST_F(ProcessTableTest, ALookWithNeedsReadsOnlyWhatItAsksFor) {
  struct Case {
    const char* name;
    const FakeTool* tool;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool rest;
    bool left_out = false;
  };
  const Case cases[] = {
      {"marked", &plain, {"--a", "b c"}, {{"ZORVI_MARK", "1"}, {"ZORVI_MARKER", "no"}, {"ZORVI_OTHER", "=x"}}, true},
      {"a name that only starts like a kept one", &plain, {"--a"}, {{"ZORVI_MARKER", "no"}, {"XZORVI_MARK", "no"}}, false},
      {"unmarked", &plain, {"--a"}, {}, false},
      {"wanted by its executable", &wanted, {"--w"}, {}, true},
      {"a kept name with an empty value", &plain, {}, {{"ZORVI_OTHER", ""}}, true},
      {"wanted but left out by its id", &wanted, {"--l"}, {{"ZORVI_MARK", "1"}}, false, true},
  };
  std::map<int, const Case*> started;
  auto needs = needs_for_test();
  for (const auto& c : cases) {
    int pid = start(*c.tool, c.args, c.env);
    started[pid] = &c;
    if (c.left_out) needs.left_out = static_cast<std::uint32_t>(pid);
  }

  // The table's fallback, trimming a full snapshot, must give what the table on /proc gives.
  class FullOnly : public ProcessTable {
   public:
    std::vector<ProcessRecord> snapshot() const override { return linux_os::snapshot_processes(); }
    std::optional<ProcessRecord> read(std::uint32_t) const override { return std::nullopt; }
    bool kill_if_same_process(std::uint32_t, std::uint64_t, const std::string&,
                              bool (*)(const std::string&, const std::string&)) const override {
      return false;
    }
  };
  auto full = linux_os::snapshot_processes();
  const std::pair<const char*, std::vector<ProcessRecord>> looks[] = {
      {"/proc", linux_os::make_process_table()->snapshot_for(needs)},
      {"fallback", FullOnly().snapshot_for(needs)},
  };
  for (const auto& [look, records] : looks) {
    for (const auto& [pid, c] : started) {
      SCOPED_TRACE(std::string(look) + ": " + c->name);
      const auto* f = find(full, pid);
      const auto* l = find(records, pid);
      ASSERT_NE(f, nullptr);
      if (!c->rest) {
        EXPECT_EQ(l, nullptr);
        continue;
      }
      ASSERT_NE(l, nullptr);
      auto expected = *f;
      expected.environ = kept(f->environ);
      EXPECT_EQ(*l, expected);
      EXPECT_EQ(l->exe, fs::canonical(c->tool->path()).string());
      EXPECT_EQ(l->cmd.size(), c->args.size() + 1);
    }
  }
}

// Read by several threads, a snapshot still lists each process once, in /proc's (rising) order,
// and this process with everything it runs.
TEST_F(ProcessTableTest, ASnapshotListsEachProcessOnceInProcsOrder) {
  for (int i = 0; i < 8; ++i) start(wanted, {std::to_string(i)}, {});
  for (const auto& records : {linux_os::snapshot_processes(), linux_os::snapshot_processes(needs_for_test())}) {
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_EQ(std::adjacent_find(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.pid == b.pid; }),
              records.end());
    for (const auto& child : children) EXPECT_NE(find(records, child.pid()), nullptr) << child.pid();
  }
  auto records = linux_os::snapshot_processes();
  const auto* self = find(records, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->exe, fs::canonical("/proc/self/exe").string());
  EXPECT_FALSE(self->cmd.empty());
  EXPECT_FALSE(self->environ.empty());
}

// A process is the user's by its real id, as for the kernel's own signal rights: one that only
// runs with the user's effective id is someone else's, and one that took another effective id is
// still the user's.
TEST_F(ProcessTableTest, AProcessIsTheUsersByItsRealId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other ids";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    uid_t real, effective;
    bool ours;
  };
  const Case cases[] = {
      {"another user's", kOther, kOther, false},
      {"another user's with this user's effective id", kOther, 0, false},
      {"this user's with another effective id", 0, kOther, true},
  };
  std::vector<std::pair<pid_t, const Case*>> started;
  struct Reaped {
    std::vector<std::pair<pid_t, const Case*>>& started;
    ~Reaped() {
      for (const auto& [pid, c] : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaped{started};
  for (const auto& c : cases) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only system calls here: the child of a threaded process.
      ::close(ready[0]);
      if (::syscall(SYS_setresuid, c.real, c.effective, c.effective) != 0) ::_exit(1);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    bool changed = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    started.emplace_back(pid, &c);
    ASSERT_TRUE(changed) << c.name;
  }
  auto wanting_all = needs_for_test();
  wanting_all.wants_rest = [](const ProcessRecord&) { return true; };
  for (const auto& [look, records] : {std::pair{"whole", linux_os::snapshot_processes()},
                                      std::pair{"wanting all", linux_os::snapshot_processes(wanting_all)}}) {
    for (const auto& [pid, c] : started) {
      SCOPED_TRACE(std::string(look) + ": " + c->name);
      const auto* r = find(records, pid);
      // Another user's process is left out of a look with needs, however wanted.
      if (std::string_view(look) != "whole" && !c->ours) {
        EXPECT_EQ(r, nullptr);
        continue;
      }
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->exe.has_value(), c->ours);
      EXPECT_EQ(r->has_creation_time, c->ours);
    }
  }
  for (const auto& [pid, c] : started) {
    auto read = linux_os::read_process(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(read.has_value()) << c->name;
    EXPECT_EQ(read->has_creation_time, c->ours) << c->name;
  }
}

}  // namespace
}  // namespace zorvi::platform
