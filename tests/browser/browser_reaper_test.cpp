/*
 * Checks which leftover browser processes are selected and that exactly those are ended. The first
 * fixture hands invented records straight to the selection, so no real process is involved. The
 * second copies a sleeping fake under the names that matter, starts it as real children and runs
 * the reaper over the system's process table. A ProcessSource stands between the reaper and the
 * system, and tests replace its snapshot, own pid or terminate call to count, alter or suppress
 * what happens. The last test covers how the targets are stored and read back.
 */
#include "browser/browser_reaper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>

#include "fake_tools.h"
#include "platform/linux/process_table.h"
#include "support/temp_dir.h"

namespace zorvi::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildCommand;
using platform::ChildProcess;
using testing::FakeTool;

// The system's own table: these tests start real children and look them up in /proc.
std::shared_ptr<const platform::ProcessTable> system_table() { return platform::linux_os::make_process_table(); }

// Selection on records as a snapshot gives them.
class ReapSelection : public ::testing::Test {
 protected:
  // Invented paths: the records below either match them or miss them by one detail.
  ReapTargets targets{.bin_dir = "/data/bridge-node/node_modules/agent-browser/bin",
                      .run_dir = "/data/agent-browser-run",
                      .bridge_script = "/res/bridge/browser-device-bridge.mjs"};

  // The defaults describe a readable process that stands alone: its parent is pid 1, which is
  // never selected, and it started at second 100. The creation time differs by pid, so pid 10 gets
  // 1010.
  static ProcessRecord record(std::uint32_t pid, std::string exe, std::vector<std::string> cmd = {},
                              std::vector<std::string> environ = {}, std::optional<std::uint32_t> parent = 1) {
    ProcessRecord r{.pid = pid, .parent_pid = parent, .exe = std::move(exe), .cmd = std::move(cmd),
                    .environ = std::move(environ), .start_time = 100, .has_creation_time = true,
                    .creation_time = 1000 + pid};
    return r;
  }
  // No record here uses pid 9999, so by default nothing is dropped as the client itself. Without a
  // limit, age plays no part.
  std::vector<std::pair<std::uint32_t, StaleKind>> select(const std::vector<ProcessRecord>& records,
                                                          std::optional<std::uint64_t> limit = std::nullopt,
                                                          std::uint32_t own = 9999) const {
    std::vector<std::pair<std::uint32_t, StaleKind>> out;
    for (const auto& s : select_stale_browser_processes(records, targets, own, limit)) out.emplace_back(s.pid, s.kind);
    return out;
  }
};

TEST_F(ReapSelection, EachKindAndItsNegatives) {
  // A process counts as marked only when both of these entries are in its environment, each
  // matching as a whole. The owner entry with an x added no longer counts, nor does a socket entry
  // naming another folder.
  const std::string owner = "ZORVI_BROWSER_OWNER=zorvi-desktop";
  const std::string socket = "AGENT_BROWSER_SOCKET_DIR=/data/agent-browser-run";
  const std::string script = "/res/bridge/browser-device-bridge.mjs";
  // The program's name is matched loosely and the script strictly: node, nodejs and Node.EXE all
  // pass, while a script of the same name in another folder does not. The script may follow other
  // arguments, as in the --x case.
  struct Case {
    const char* name;
    ProcessRecord r;
    // Empty when the record must not be selected.
    std::optional<StaleKind> kind;
  } cases[] = {
      {"both marks", record(10, "/usr/bin/anything", {"x"}, {"A=1", owner, socket}), StaleKind::AgentBrowserEnv},
      {"owner mark only", record(10, "/usr/bin/anything", {"x"}, {owner}), std::nullopt},
      {"socket mark only", record(10, "/usr/bin/anything", {"x"}, {socket}), std::nullopt},
      {"another run folder", record(10, "/usr/bin/x", {"x"}, {owner, "AGENT_BROWSER_SOCKET_DIR=/other"}), std::nullopt},
      {"a name in other case", record(10, "/usr/bin/x", {"x"}, {"zorvi_browser_owner=zorvi-desktop", socket}),
       std::nullopt},
      {"a mark with more after it", record(10, "/usr/bin/x", {"x"}, {owner + "x", socket}), std::nullopt},
      {"node running our script", record(11, "/usr/bin/node", {"node", script}), StaleKind::BridgeNode},
      {"nodejs running our script", record(11, "/usr/bin/nodejs", {"node", "--x", script}), StaleKind::BridgeNode},
      {"Node.EXE running our script", record(11, "/w/Node.EXE", {"n", script}), StaleKind::BridgeNode},
      {"node running a script of that name elsewhere", record(11, "/usr/bin/node", {"node", "/x/bridge/browser-device-bridge.mjs"}),
       std::nullopt},
      {"our script without node", record(11, "/usr/bin/deno", {"deno", script}), std::nullopt},
      {"node with no argument", record(11, "/usr/bin/node", {"node"}), std::nullopt},
      {"agent-browser executable", record(12, "/data/bridge-node/node_modules/agent-browser/bin/agent-browser-linux-x64"),
       StaleKind::AgentBrowserExecutable},
      {"that name in another folder", record(12, "/tmp/bin/agent-browser-linux-x64"), std::nullopt},
      {"the prefix in other case but marked", record(12, "/data/bridge-node/node_modules/agent-browser/bin/Agent-browser-linux",
                                                     {"a"}, {owner, socket}),
       StaleKind::AgentBrowserEnv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record is judged alone, which is why the cases can reuse pids 10, 11 and 12.
    auto got = select({c.r});
    if (c.kind) {
      EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, StaleKind>>{{c.r.pid, *c.kind}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Letter case is not folded as on Windows: on Linux a folder differing only in case is another
// folder, possibly another user's project, so paths compare byte for byte.
TEST_F(ReapSelection, LinuxPathsAreCaseSensitiveSoFoldersCompareByteForByte) {
  struct Case {
    const char* name;
    ProcessRecord r;
  } cases[] = {
      {"the script's name in other case", record(11, "/usr/bin/node", {"node", "/res/bridge/Browser-device-bridge.mjs"})},
      {"a folder in other case", record(11, "/usr/bin/node", {"node", "/RES/bridge/browser-device-bridge.mjs"})},
      {"the prefix in other case", record(12, "/data/bridge-node/node_modules/agent-browser/bin/Agent-browser-linux")},
      {"the prefix's folder in other case",
       record(12, "/data/Bridge-node/node_modules/agent-browser/bin/agent-browser-linux")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same records with the expected letter case are what the other tests select, so spelling
    // alone rules these out.
    EXPECT_TRUE(select({c.r}).empty());
  }
}

// A relative script argument means the target's own working folder, not the client's.
TEST_F(ReapSelection, ARelativeScriptIsResolvedInTheTargetsFolder) {
  // Builds a node process whose only argument is the script and whose working folder may be
  // unknown.
  auto with_cwd = [&](std::optional<std::string> cwd, std::string arg) {
    auto r = record(11, "/usr/bin/node", {"node", std::move(arg)});
    r.cwd = std::move(cwd);
    return r;
  };
  struct Case {
    const char* name;
    ProcessRecord r;
    bool ours;
  } cases[] = {
      {"run from the resource folder", with_cwd("/res", "bridge/browser-device-bridge.mjs"), true},
      {"from the script's own folder", with_cwd("/res/bridge", "browser-device-bridge.mjs"), true},
      {"another project's copy", with_cwd("/home/u/project", "bridge/browser-device-bridge.mjs"), false},
      {"folder unknown", with_cwd(std::nullopt, "bridge/browser-device-bridge.mjs"), false},
      {"absolute, whatever the folder", with_cwd("/elsewhere", "/res/bridge/browser-device-bridge.mjs"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select({c.r}).size(), c.ours ? 1u : 0u);
  }
}

TEST_F(ReapSelection, NeverPidZeroOneOurOwnOrUnreadable) {
  // Every record in this test runs node with our script and would be selected but for the one
  // thing that bars it.
  const std::string script = "/res/bridge/browser-device-bridge.mjs";
  auto unreadable = record(20, "/usr/bin/node", {"node", script});
  unreadable.has_creation_time = false;  // another user's
  auto no_exe = record(21, "/usr/bin/node", {"node", script});
  // Without a known executable nothing shows that this is node, whatever its command line says.
  no_exe.exe.reset();
  // The last argument makes 30 the client's own pid, so the third record is barred as the client
  // itself.
  EXPECT_TRUE(select({record(0, "/usr/bin/node", {"node", script}), record(1, "/usr/bin/node", {"node", script}),
                      record(30, "/usr/bin/node", {"node", script}), unreadable, no_exe},
                     std::nullopt, 30)
                  .empty());
}

TEST_F(ReapSelection, TheAgeLimitOnlyAtStartUp) {
  const std::string script = "/res/bridge/browser-device-bridge.mjs";
  auto older = record(40, "/usr/bin/node", {"node", script});
  older.start_time = 99;
  auto same_second = record(41, "/usr/bin/node", {"node", script});
  same_second.start_time = 100;
  // With a limit of 100, the start at 99 is selected and the start at 100 is not: in whole seconds
  // an equal start can't be shown to be earlier. Without a limit both go.
  EXPECT_EQ(select({older, same_second}, 100), (std::vector<std::pair<std::uint32_t, StaleKind>>{{40, StaleKind::BridgeNode}}));
  EXPECT_EQ(select({older, same_second}).size(), 2u);
}

// Node 50 is selected by its script, and from there the search goes down by parent: 51 and 52 are
// its Chrome and Chromium children, 60 is a child of 51. 53 has another name, so it is not taken
// and 54 beneath it is not reached. 55 has a parent that is not in the list, and 56 has none
// known.
TEST_F(ReapSelection, ChromeIsFollowedOnlyThroughChromeNamedChildren) {
  const std::string script = "/res/bridge/browser-device-bridge.mjs";
  // Listed before their parents, so only a second sweep finds them.
  std::vector<ProcessRecord> records{
      record(60, "/opt/google/chrome/chrome_crashpad_handler", {}, {}, 51),
      record(51, "/opt/google/chrome/Chrome", {}, {}, 50),
      record(50, "/usr/bin/node", {"node", script}),
      record(52, "/usr/lib/chromium/chromium", {}, {}, 50),
      record(53, "/usr/bin/conhost", {}, {}, 50),
      record(54, "/opt/google/chrome/chrome", {}, {}, 53),
      record(55, "/opt/google/chrome/chrome", {}, {}, 77),
      record(56, "/opt/google/chrome/chrome", {}, {}, std::nullopt),
  };
  // The lists are compared in order, not as sets.
  EXPECT_EQ(select(records), (std::vector<std::pair<std::uint32_t, StaleKind>>{{50, StaleKind::BridgeNode},
                                                                               {51, StaleKind::ChromeDescendant},
                                                                               {52, StaleKind::ChromeDescendant},
                                                                               {60, StaleKind::ChromeDescendant}}));
}

// Real processes: the compiled fake as a sleeper, copied under the names it plays.
class ReapProcesses : public ::testing::Test {
 protected:
  // Each copy plays one part: node is judged by its script argument, agent by the folder it lies
  // in, other has agent's file name in the wrong folder, and plain can be selected only through
  // its environment.
  ReapProcesses()
      : node(dir / "node/node", "* sleep 30000\n"),
        agent(dir / "data/bridge-node/node_modules/agent-browser/bin/agent-browser-linux-x64", "* sleep 30000\n"),
        other(dir / "tools/agent-browser-linux-x64", "* sleep 30000\n"),
        plain(dir / "tools/sleeper", "* sleep 30000\n") {
    // The script has to exist before the targets are built, because fs::canonical throws on a
    // missing path.
    testing::write_file(dir / "res/bridge/browser-device-bridge.mjs", "");
    testing::write_file(dir / "elsewhere/bridge/browser-device-bridge.mjs", "");
    fs::create_directories(dir / "data/agent-browser-run");
    // The kernel reports an executable's path with links resolved, so the bin folder is made
    // canonical to match it even if the temporary folder is reached through a link. The run folder
    // stays as composed, because the tests put that same text into the children's environment.
    targets = ReapTargets{.bin_dir = fs::canonical(dir / "data/bridge-node/node_modules/agent-browser/bin"),
                          .run_dir = dir / "data/agent-browser-run",
                          .bridge_script = fs::canonical(dir / "res/bridge/browser-device-bridge.mjs")};
  }

  // Starts a tool and returns its pid once the program itself is running. The handle goes into
  // children, where running() looks it up.
  int start(const FakeTool& tool, std::vector<std::string> args = {},
            std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildCommand command{.program = tool.path().string(), .args = std::move(args)};
    // The sleepers get none of the test's own streams, so they can't hold its output open.
    command.in = command.out = command.err = platform::Stdio::Null;
    for (auto& [k, v] : env) command.set_env(k, v);
    auto child = ChildProcess::spawn(command, base::Runtime::global().executor());
    EXPECT_TRUE(child.has_value());
    int pid = child->pid();
    children.push_back(std::move(*child));
    // Wait until it runs the program (its record is written first thing).
    EXPECT_TRUE(tool.wait_for([pid](const std::vector<testing::FakeCall>& calls) {
      // Looked up by pid because one tool may be started several times, and an earlier child's
      // record must not end the wait. Before its program is loaded, a new child would still appear
      // in /proc as the test's own executable.
      return std::any_of(calls.begin(), calls.end(), [pid](const auto& c) { return c.pid == pid; });
    }));
    return pid;
  }
  // Asks the child handle for an exit status without blocking. An error from try_wait counts as no
  // status, so as running; a pid that start() did not return gives false.
  bool running(int pid) {
    for (auto& c : children)
      if (c.pid() == pid) return !c.try_wait().value_or(std::nullopt).has_value();
    return false;
  }
  // Running, not ending, and no signal pending for it or any of its threads.
  static bool alive_and_unsignalled(int pid) {
    auto status = base::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    std::istringstream lines(*status);
    bool alive = false;
    for (std::string line; std::getline(lines, line);) {
      // Z is a zombie and X a dead process; any other state counts as alive. With no State line
      // the result stays false.
      if (line.starts_with("State:")) alive = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
      // Both values are hexadecimal masks of pending signals. A pending SIGKILL, signal 9, sets
      // bit 8 and shows as ...0100, so any character after the colon other than a zero or blank
      // means a signal is on its way.
      if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
          line.find_first_not_of("0\t ", line.find(':') + 1) != std::string::npos)
        return false;
    }
    return alive;
  }
  // Both views must agree: the system's on the pid, and our own handle on the child.
  bool ended(int pid) { return testing::process_dead(pid) && !running(pid); }

  // Members are built in this order, and the tools need the folder's path. Destruction runs the
  // other way, so the child handles go first, while the folder and the programs still exist.
  testsupport::TempDir dir;
  FakeTool node, agent, other, plain;
  ReapTargets targets;
  std::vector<ChildProcess> children;
};

// Three children match one rule each, by script, by folder and by marks. The other four are near
// misses: a script elsewhere, the executable's name elsewhere, one mark alone, and a foreign run
// folder.
TEST_F(ReapProcesses, EndsOurToolingAndLeavesTheRest) {
  const auto socket = (dir / "data/agent-browser-run").string();
  const auto script = (dir / "res/bridge/browser-device-bridge.mjs").string();
  int bridge = start(node, {script});
  int foreign_script = start(node, {(dir / "elsewhere/bridge/browser-device-bridge.mjs").string()});
  int executable = start(agent);
  int elsewhere = start(other);
  int marked = start(plain, {}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}, {"AGENT_BROWSER_SOCKET_DIR", socket}});
  int half_marked = start(plain, {}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}});
  int other_folder = start(plain, {}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}, {"AGENT_BROWSER_SOCKET_DIR", "/x"}});

  std::atomic<int> snapshots = 0;
  // The system's own source with only the snapshot replaced, so the checks and the kills are real.
  auto source = ProcessSource::of(system_table());
  source.snapshot = [&] {
    ++snapshots;
    return platform::linux_os::snapshot_processes();
  };
  // False means this is not the start-up pass, so age is ignored. These children are all younger
  // than the test.
  reap_stale_browser_processes(targets, false, source);
  // The number of looks at the process table is fixed here; a reap that finds nothing takes only
  // one.
  EXPECT_EQ(snapshots.load(), 4);
  for (int pid : {bridge, executable, marked}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(ended(pid));
  }
  for (int pid : {foreign_script, elsewhere, half_marked, other_folder}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(running(pid));
  }
}

// Another project's bridge run by a relative path from its own folder survives, even while the
// client's own working folder is the one holding our script; ours run the same way is ended.
TEST_F(ReapProcesses, ARelativeScriptMeansTheTargetsWorkingFolder) {
  // Puts the working folder back even when a failed assertion leaves the test early. The folder
  // belongs to the whole process, so later tests would otherwise inherit it.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } restore;
  const std::string relative = "bridge/browser-device-bridge.mjs";
  // A child takes over the working folder in force when it starts, so the folder is changed before
  // each start. Later changes here don't move a child that is already running.
  fs::current_path(dir / "elsewhere");
  int foreign = start(node, {relative});
  fs::current_path(dir / "res");
  int ours = start(node, {relative});
  reap_stale_browser_processes(targets, false, ProcessSource::of(system_table()));
  EXPECT_TRUE(ended(ours));
  EXPECT_TRUE(running(foreign));
}

// The passes read of each process only what can decide: the marks, and the command line and
// folder of processes that could be ours. What they select is what a full snapshot selects,
// command lines included, for every kind.
TEST_F(ReapProcesses, ThePassesLookSelectsWhatAFullSnapshotSelects) {
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } restore;
  const auto socket = (dir / "data/agent-browser-run").string();
  const auto script = (dir / "res/bridge/browser-device-bridge.mjs").string();
  // One child for each rule that picks a process by itself: script, folder and marks. The relative
  // script follows below, since it needs the working folder changed first.
  std::vector<int> ours{start(node, {"--flag", script}), start(agent, {"--session", "s"}),
                        start(plain, {"--marked"}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}, {"AGENT_BROWSER_SOCKET_DIR", socket}})};
  fs::current_path(dir / "res");
  ours.push_back(start(node, {"bridge/browser-device-bridge.mjs"}));
  fs::current_path(dir / "elsewhere");
  // The pids of these near misses are not kept: the comparison with ours fails if one of them is
  // selected.
  start(node, {"bridge/browser-device-bridge.mjs"});
  start(node, {(dir / "elsewhere/bridge/browser-device-bridge.mjs").string()});
  start(other);
  start(plain, {"--half"}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}});
  start(plain, {"--other"}, {{"ZORVI_BROWSER_OWNER", "zorvi-desktop"}, {"AGENT_BROWSER_SOCKET_DIR", "/x"}});

  auto own = static_cast<std::uint32_t>(::getpid());
  // The two snapshots are taken at different moments but can be compared, because the sleepers
  // outlive both.
  auto whole = platform::linux_os::snapshot_processes();
  auto full = select_stale_browser_processes(whole, targets, own, std::nullopt);
  auto records = ProcessSource::of(system_table()).snapshot();
  // The selected carry their starts: they are compared whole.
  auto pass = select_stale_browser_processes(records, targets, own, std::nullopt);
  EXPECT_EQ(pass, full);
  std::vector<int> selected;
  for (const auto& t : pass) {
    selected.push_back(static_cast<int>(t.pid));
    // The command line has to be there even for the kinds that are recognised without it, by
    // folder or by marks.
    EXPECT_FALSE(t.cmd.empty()) << t.pid;
  }
  // Only ours is sorted, since pids need not rise in starting order. The selection is compared as
  // it comes and so must already be in ascending order of pid.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(selected, ours);
  // This process's start, which is the start-up pass's age limit, though it could never be ours.
  auto self = [&](const std::vector<ProcessRecord>& in) {
    return std::find_if(in.begin(), in.end(), [&](const auto& r) { return r.pid == own; });
  };
  // Both lookups are checked first, as the lines below dereference them.
  ASSERT_NE(self(records), records.end());
  ASSERT_NE(self(whole), whole.end());
  EXPECT_TRUE(self(records)->has_creation_time);
  EXPECT_EQ(self(records)->start_time, self(whole)->start_time);
}

TEST_F(ReapProcesses, AtStartUpOnlyWhatStartedBeforeUs) {
  const auto script = (dir / "res/bridge/browser-device-bridge.mjs").string();
  int older = start(node, {script});
  int own = start(plain);  // plays the client
  int younger = start(node, {script});  // the same second or later: never before the client
  auto source = ProcessSource::of(system_table());
  // The plain sleeper stands in for the client, so its start becomes the age limit and its pid the
  // one to spare.
  source.own_pid = [&] { return static_cast<std::uint32_t>(own); };
  // Start times are whole seconds: the table tells that the client and the younger one started a
  // second after the older one, rather than the test waiting for a second to pass.
  std::optional<std::uint64_t> older_start;
  // The older child's start is found in a first loop, because records may come in any order, and
  // is kept for later snapshots in which that child is gone. If it started at second 500, the
  // client and the younger child are both shown at 501: 500 is before the limit, 501 is not.
  source.snapshot = [&] {
    auto records = system_table()->snapshot();
    for (const auto& r : records)
      if (r.pid == static_cast<std::uint32_t>(older) && !older_start) older_start = r.start_time;
    for (auto& r : records)
      if (older_start && (r.pid == static_cast<std::uint32_t>(own) || r.pid == static_cast<std::uint32_t>(younger)))
        r.start_time = *older_start + 1;
    return records;
  };
  reap_stale_browser_processes(targets, true, source);
  EXPECT_TRUE(ended(older));
  EXPECT_TRUE(running(younger));
  EXPECT_TRUE(running(own));
  // The same younger child is ended now that no age limit applies, so age alone spared it before.
  reap_stale_browser_processes(targets, false, source);
  EXPECT_TRUE(ended(younger));
  EXPECT_TRUE(running(own));  // never the own process, though it would not fit anyway
}

TEST_F(ReapProcesses, NothingFitsOneSnapshotAndNoKill) {
  // A live child without marks, so the table holds a process of ours that matches no rule.
  start(plain);
  int snapshots = 0, kills = 0;
  auto source = ProcessSource::of(system_table());
  source.snapshot = [&] {
    ++snapshots;
    return platform::linux_os::snapshot_processes();
  };
  // Only counts, so a wrong selection would show up as a number and kill nothing.
  source.terminate = [&](const StaleProcess&) { ++kills; };
  reap_stale_browser_processes(targets, false, source);
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(kills, 0);
}

TEST_F(ReapProcesses, ATargetWhoseIdNowNamesAnotherProcessIsLeftAlone) {
  const auto script = (dir / "res/bridge/browser-device-bridge.mjs").string();
  int pid = start(node, {script});
  auto selected = select_stale_browser_processes(platform::linux_os::snapshot_processes(), targets, ::getpid(), std::nullopt);
  ASSERT_EQ(selected.size(), 1u);
  // The same id, started at another moment: what a reused id looks like.
  auto reused = selected[0];
  // One step in the creation time is enough to make it another process, though the pid and the
  // path still agree.
  reused.creation_time += 1;
  EXPECT_TRUE(reverify_stale_processes({reused}, targets, ProcessSource::of(system_table())).empty());
  terminate_if_same_process(*system_table(), reused);
  // The opposite case: pid and creation time are right but the executable's path differs.
  auto renamed = selected[0];
  renamed.exe += "x";
  terminate_if_same_process(*system_table(), renamed);
  // A fatal signal is queued on its target before kill() returns: none is on its way.
  EXPECT_TRUE(alive_and_unsignalled(pid));
  EXPECT_TRUE(running(pid));

  // The unaltered record goes through the same two calls and is accepted and ended, which shows
  // that the refusals above came from the altered fields.
  ASSERT_EQ(reverify_stale_processes(selected, targets, ProcessSource::of(system_table())).size(), 1u);
  terminate_if_same_process(*system_table(), selected[0]);
  EXPECT_TRUE(ended(pid));
  // Gone now: a second look drops it.
  EXPECT_TRUE(reverify_stale_processes(selected, targets, ProcessSource::of(system_table())).empty());
}

TEST(ReapTargetsSlot, StoresCanonicalFormsButTheRunFolderAsComposed) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "real/bin");
  fs::create_symlink(dir / "real", dir / "link");
  // The targets are kept outside the caller, set by one free function and read by another. The bin
  // folder is given through the link and comes back as the real one. The script does not exist, so
  // it has no canonical form and is kept as given.
  set_reap_targets(dir / "link/bin", dir / "link/run", dir / "link/missing.mjs");
  auto stored = current_reap_targets();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bin_dir, fs::canonical(dir / "real/bin"));
  EXPECT_EQ(stored->run_dir, dir / "link/run");
  EXPECT_EQ(stored->bridge_script, dir / "link/missing.mjs");
  // Not passed in above: this is the default owner, the same value the environment mark carries.
  EXPECT_EQ(stored->owner, "zorvi-desktop");
}

}  // namespace
}  // namespace zorvi::browser
