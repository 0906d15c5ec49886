/*
 * Finds leftover browser processes and kills them in up to two rounds of snapshot, selection,
 * fresh check and kill. Configuration stores the process table and the target paths in two
 * process-wide slots, each behind its own lock; a pass copies both and does nothing if either is
 * missing, so configuring must come first. Selection starts from processes that match a target and
 * then walks down to their Chrome children. The passes reach the system through a ProcessSource,
 * so the logic depends only on its three callbacks.
 */
#include "browser/browser_reaper.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file_util.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "browser/poisoned_mutex.h"

namespace zorvi::browser {

namespace fs = std::filesystem;

namespace {

// Never destroyed, for the same reason as the table slot below. It holds nothing until
// set_reap_targets fills it.
PoisonedMutex<std::optional<ReapTargets>>& targets_slot() {
  static auto* slot = new PoisonedMutex<std::optional<ReapTargets>>();
  return *slot;
}

// The table of the application that configured the reaper; passes without one make no kill.
// Never destroyed: the detached start-up pass may still read it while the process exits.
struct TableSlot {
  std::mutex mutex;
  std::shared_ptr<const platform::ProcessTable> table;
};

TableSlot& table_slot() {
  static auto* slot = new TableSlot();
  return *slot;
}

// Hands out a shared pointer copied under the lock, so a running pass keeps its table alive even
// if a new configuration replaces the stored one meanwhile.
std::shared_ptr<const platform::ProcessTable> reap_table() {
  std::lock_guard lock(table_slot().mutex);
  return table_slot().table;
}

void reap_with_table(bool at_startup) {
  auto targets = current_reap_targets();
  auto table = reap_table();
  if (!targets || !table) return;
  reap_stale_browser_processes(*targets, at_startup, ProcessSource::of(std::move(table), at_startup));
}

// Falls back to the path as given when it has no canonical form, so a file or folder that does not
// exist is still compared, by its text.
fs::path canonical_or(const fs::path& path) {
  auto canonical = base::canonical_existing(path.native());
  return canonical ? fs::path(std::move(*canonical)) : path;
}

// Folds only A to Z and ignores the locale; other bytes must be equal. The size test comes first
// because std::equal reads as many bytes from `b` as `a` has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Looks at the whole file name: /usr/bin/node and /opt/NODE pass, /usr/bin/node18 does not.
bool runs_node(const fs::path& exe) {
  auto name = exe.filename().string();
  if (!base::is_valid_utf8(name)) return false;
  // Debian's node runs as "nodejs" behind the "node" link.
  return ascii_iequals(name, "node") || ascii_iequals(name, "node.exe") || ascii_iequals(name, "nodejs");
}

// The prefix is case-sensitive and includes the last hyphen, so "agent-browser-linux" passes and
// plain "agent-browser" does not. A parent folder is required because
// is_our_agent_browser_executable goes on to compare it.
bool has_agent_browser_name(const fs::path& exe) {
  if (!exe.has_parent_path() || !exe.has_filename()) return false;
  auto name = exe.filename().string();
  return base::is_valid_utf8(name) && name.rfind("agent-browser-", 0) == 0;
}

// A process can be one of ours only when it carries a mark or runs as node, an agent-browser
// executable or Chrome; only those need their start, command line and folder. At start-up this
// process needs its start too, which is the age limit; after a stop it is left out unread. Every
// other one takes part in no rule of the selection, so the rest of what it runs is left unread.
platform::SnapshotNeeds reap_needs(std::uint32_t own_pid, bool at_startup) {
  return platform::SnapshotNeeds{
      .environ_names = {std::string(kOwnerVariable), std::string(kSocketDirVariable)},
      .wants_rest =
          [own_pid, at_startup](const ProcessRecord& r) {
            if (!r.exe) return false;
            if (at_startup && r.pid == own_pid) return true;
            fs::path exe(*r.exe);
            // Only the two mark variables are asked for, so a non-empty list means one of the
            // names is present; whether its value is ours is decided later by
            // env_marks_our_agent_browser.
            return !r.environ.empty() || runs_node(exe) || has_agent_browser_name(exe) || is_chrome_process(exe);
          },
      .left_out = at_startup ? std::nullopt : std::optional<std::uint32_t>(own_pid),
  };
}

// Tests again only the rule that chose the target, so a process picked by its marks must still
// carry them.
bool fits_kind(StaleKind kind, const ReapTargets& targets, const ProcessRecord& fresh, const StaleProcess& target) {
  switch (kind) {
    case StaleKind::AgentBrowserEnv: return env_marks_our_agent_browser(targets, fresh.environ);
    case StaleKind::BridgeNode: return is_our_bridge_node(targets.bridge_script, fresh);
    // The target's path can stand in for the fresh one because reverify_stale_processes has
    // already found the two equal.
    case StaleKind::AgentBrowserExecutable: return is_our_agent_browser_executable(targets.bin_dir, target.exe);
    // The parent is not looked at again: it may have been killed in the meantime, and the orphaned
    // Chrome process then has another parent.
    case StaleKind::ChromeDescendant: return fresh.exe && is_chrome_process(*fresh.exe);
  }
  return false;
}

}  // namespace

// The callbacks hold the table by shared pointer, so the source stays usable after the caller lets
// go of its own. What to read per process is fixed here once and reused for every snapshot of the
// pass.
ProcessSource ProcessSource::of(std::shared_ptr<const platform::ProcessTable> table, bool at_startup) {
  return ProcessSource{
      .snapshot = [table, needs = reap_needs(static_cast<std::uint32_t>(::getpid()), at_startup)] {
        return table->snapshot_for(needs);
      },
      .own_pid = [] { return static_cast<std::uint32_t>(::getpid()); },
      .terminate = [table](const StaleProcess& target) { terminate_if_same_process(*table, target); },
  };
}

std::string env_entry(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  return entry;
}

bool paths_match(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

// Both marks must be present as whole entries, so a run with our owner tag but another run folder
// is left alone. The folder is compared as text: with run_dir "/a/run", a value of "/a/run/" does
// not match.
bool env_marks_our_agent_browser(const ReapTargets& targets, const std::vector<std::string>& environ) {
  auto owner = env_entry(kOwnerVariable, targets.owner);
  auto socket = env_entry(kSocketDirVariable, targets.run_dir.native());
  bool has_owner = false, has_socket = false;
  for (const auto& entry : environ) {
    has_owner = has_owner || entry == owner;
    has_socket = has_socket || entry == socket;
  }
  return has_owner && has_socket;
}

bool is_our_bridge_node(const fs::path& bridge_script, const ProcessRecord& record) {
  if (!record.exe || !runs_node(*record.exe)) return false;
  // The first entry is the program's own name, so a script needs at least a second one. Every
  // later argument is tried, which lets node options stand before the script.
  if (record.cmd.size() < 2) return false;
  const auto script_name = bridge_script.filename();
  for (std::size_t i = 1; i < record.cmd.size(); ++i) {
    fs::path arg(record.cmd[i]);
    // Comparing names first spares resolving unrelated arguments on disk. It also means that a
    // link to the script under another name is not recognised.
    if (arg.filename() != script_name) continue;
    // A relative argument means the target's folder, never ours; unknown, it names nothing.
    if (arg.is_relative()) {
      if (!record.cwd) continue;
      // With folder /opt/x and argument lib/run.js this gives /opt/x/lib/run.js, which is then
      // made canonical like the stored script.
      arg = fs::path(*record.cwd) / arg;
    }
    if (paths_match(canonical_or(arg), bridge_script)) return true;
  }
  return false;
}

// Only the folder is made canonical, so the test still works when the executable file itself has
// been removed or replaced while running.
bool is_our_agent_browser_executable(const fs::path& bin_dir, const fs::path& exe) {
  if (!has_agent_browser_name(exe)) return false;
  return paths_match(canonical_or(exe.parent_path()), bin_dir);
}

// A broad substring test that also accepts helpers such as "chrome_crashpad_handler". The user's
// own Chrome passes it too, so the name alone must never select a process; selection also demands
// a chosen parent.
bool is_chrome_process(const fs::path& exe) {
  if (!exe.has_filename()) return false;
  auto name = exe.filename().string();
  if (!base::is_valid_utf8(name)) return false;
  name = lower_ascii(std::move(name));
  return name.find("chrome") != std::string::npos || name.find("chromium") != std::string::npos;
}

// Canonical forms are taken once, at this call, to be compared with the canonical paths of
// processes later. A path that does not exist yet is stored as given until the next call.
void set_reap_targets(const fs::path& bin_dir, const fs::path& run_dir, const fs::path& bridge_script) {
  (void)targets_slot().with([&](std::optional<ReapTargets>& slot) {
    slot = ReapTargets{.bin_dir = canonical_or(bin_dir), .run_dir = run_dir, .bridge_script = canonical_or(bridge_script)};
  });
}

std::optional<ReapTargets> current_reap_targets() {
  // `with` wraps the copied slot in a result of its own. If that is empty, the caller sees no
  // targets and its pass ends without a kill.
  auto copy = targets_slot().with([](std::optional<ReapTargets>& slot) { return slot; });
  if (!copy) return std::nullopt;
  return *copy;
}

void configure_browser_reaper(platform::App& app, const BrowserFolders& folders) {
  {
    std::lock_guard lock(table_slot().mutex);
    // Stored ahead of the folder checks, so an early return below still leaves the new table in
    // place beside the earlier targets.
    table_slot().table = app.services().processes;
  }
  auto engine = bridge_node_dir(folders);
  if (!engine) return;
  auto run = agent_browser_run_dir(folders);
  if (!run) return;
  set_reap_targets(*engine / "node_modules" / "agent-browser" / "bin", *run, bridge_script_path(folders));
}

void configure_browser_reaper(platform::App& app) { configure_browser_reaper(app, BrowserFolders::of(app)); }

void browser_reap_thread() {
  reap_with_table(true);
}

void reap_after_stop() {
  reap_with_table(false);
}

void start_browser_reaper(platform::App& app) {
  // Runs on the calling thread, so the slots are filled before the new thread reads them.
  configure_browser_reaper(app);
  // std::thread throws when the system cannot give a thread; the application then starts without
  // this pass.
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "browser-reap");
      base::ensure_signal_stack();
      browser_reap_thread();
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Picks targets in three steps: filter out what must not or cannot be checked, classify by the
// first rule that fits, then add Chrome descendants. It only reads the records and kills nothing.
std::vector<StaleProcess> select_stale_browser_processes(const std::vector<ProcessRecord>& records,
                                                         const ReapTargets& targets, std::uint32_t own_pid,
                                                         std::optional<std::uint64_t> started_before) {
  std::vector<const ProcessRecord*> candidates;
  for (const auto& r : records) {
    // Pid 0 and the init process are never candidates, nor are we. Without an executable path or
    // creation time a process could not be identified again before the kill.
    if (r.pid < 2 || r.pid == own_pid || !r.exe || !r.has_creation_time) continue;
    // Strictly earlier: with a limit of 500, a process started at 499 is eligible and one at 500
    // is not. This keeps the start-up pass off browsers that this run has started itself.
    if (started_before && !(r.start_time < *started_before)) continue;
    candidates.push_back(&r);
  }
  std::unordered_map<std::uint32_t, StaleKind> kinds;
  for (const auto* r : candidates) {
    if (env_marks_our_agent_browser(targets, r->environ)) {
      kinds.emplace(r->pid, StaleKind::AgentBrowserEnv);
    } else if (is_our_bridge_node(targets.bridge_script, *r)) {
      kinds.emplace(r->pid, StaleKind::BridgeNode);
    } else if (is_our_agent_browser_executable(targets.bin_dir, *r->exe)) {
      kinds.emplace(r->pid, StaleKind::AgentBrowserExecutable);
    }
  }
  // Only Chrome-named children are followed, to a fixpoint.
  for (bool added = !kinds.empty(); added;) {
    added = false;
    // Several rounds are needed because a child may be listed before its parent. For 30 (parent
    // 20), 20 (parent 10) and chosen 10, the first round adds 20, the second adds 30, and the
    // third adds nothing and ends the loop.
    for (const auto* r : candidates) {
      if (kinds.contains(r->pid) || !r->parent_pid || !kinds.contains(*r->parent_pid)) continue;
      // A child of another name is not added and so breaks the chain: Chrome processes below it
      // are not reached through it.
      if (!is_chrome_process(*r->exe)) continue;
      kinds.emplace(r->pid, StaleKind::ChromeDescendant);
      added = true;
    }
  }
  std::vector<StaleProcess> out;
  for (const auto* r : candidates) {
    auto kind = kinds.find(r->pid);
    if (kind == kinds.end()) continue;
    out.push_back(StaleProcess{r->pid, kind->second, *r->exe, r->cmd, r->start_time, r->creation_time});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return static_cast<std::int32_t>(a.pid) < static_cast<std::int32_t>(b.pid);
  });
  return out;
}

// Returns the targets that a new snapshot still shows unchanged, in the order of that snapshot
// rather than of `list`. An empty list costs no snapshot.
std::vector<StaleProcess> reverify_stale_processes(const std::vector<StaleProcess>& list, const ReapTargets& targets,
                                                   const ProcessSource& source) {
  if (list.empty()) return {};
  std::unordered_map<std::uint32_t, const StaleProcess*> index;
  // The index points into `list`, which must stay unchanged while it is in use. If a pid occurs
  // twice, the later entry counts.
  for (const auto& t : list) index[t.pid] = &t;
  std::vector<StaleProcess> kept;
  for (const auto& f : source.snapshot()) {
    auto it = index.find(f.pid);
    if (it == index.end()) continue;
    const auto& t = *it->second;
    // A pid can be reused by a new process; the times tell the two apart.
    if (f.start_time != t.start_time || !f.has_creation_time || f.creation_time != t.creation_time) continue;
    // An exec keeps the pid but changes the program, so the path and the whole command line must
    // be the same as well.
    if (!f.exe || !paths_match(*f.exe, t.exe) || f.cmd != t.cmd) continue;
    if (!fits_kind(t.kind, targets, f, t)) continue;
    kept.push_back(t);
  }
  return kept;
}

// The table compares creation time and executable again at the kill itself, closing the gap since
// the snapshot. The result is dropped, as a process that has ended or changed needs nothing more.
void terminate_if_same_process(const platform::ProcessTable& table, const StaleProcess& target) {
  (void)table.kill_if_same_process(target.pid, target.creation_time, target.exe,
                                       [](const std::string& a, const std::string& b) { return paths_match(a, b); });
}

void reap_stale_browser_processes(const ReapTargets& targets, bool at_startup, const ProcessSource& source) {
  auto first_snapshot = source.snapshot();
  auto own = source.own_pid();
  std::optional<std::uint64_t> limit;
  if (at_startup) {
    for (const auto& r : first_snapshot)
      if (r.pid == own) limit = r.start_time;
  }
  auto first = select_stale_browser_processes(first_snapshot, targets, own, limit);
  if (first.empty()) return;
  for (const auto& t : reverify_stale_processes(first, targets, source)) source.terminate(t);

  // The second round catches processes that appeared while the first was killing. It uses the same
  // age limit, so newer browsers of this run stay out of reach.
  auto second = select_stale_browser_processes(source.snapshot(), targets, source.own_pid(), limit);
  std::unordered_map<std::uint32_t, StaleProcess> by_pid;
  // The first selection is kept because a Chrome process whose parent was just killed can no
  // longer be found through its parent. For a pid in both selections the later record replaces the
  // earlier one.
  for (auto& t : first) by_pid[t.pid] = std::move(t);
  for (auto& t : second) by_pid[t.pid] = std::move(t);
  std::vector<StaleProcess> all;
  for (auto& [pid, t] : by_pid) all.push_back(std::move(t));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return static_cast<std::int32_t>(a.pid) < static_cast<std::int32_t>(b.pid);
  });
  // Targets that the first round already ended are missing from this new snapshot and drop out
  // here.
  for (const auto& t : reverify_stale_processes(all, targets, source)) source.terminate(t);
}

}  // namespace zorvi::browser
