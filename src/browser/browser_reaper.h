#pragma once
// Ends the browser tooling that outlived whatever started it: marked agent-browser runs, the
// bridge child, agent-browser executables of our engine folder and the Chrome processes below
// them. Nothing is ended on one sighting: every target is looked up again in a fresh snapshot and
// checked once more on a pidfd right before the kill. Reports nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/node_runtime.h"
#include "platform/app.h"
#include "platform/process_table.h"

namespace zorvi::browser {

using platform::ProcessRecord;

struct ReapTargets {
  std::filesystem::path bin_dir;        // canonical when it exists
  std::filesystem::path run_dir;        // as composed: compared with the marks' text
  std::filesystem::path bridge_script;  // canonical when it exists
  std::string owner = std::string(kOwnerTag);
  bool operator==(const ReapTargets&) const = default;
};

enum class StaleKind { AgentBrowserEnv = 0, BridgeNode = 1, AgentBrowserExecutable = 2, ChromeDescendant = 3 };

struct StaleProcess {
  std::uint32_t pid = 0;
  StaleKind kind = StaleKind::AgentBrowserEnv;
  std::string exe;
  std::vector<std::string> cmd;
  std::uint64_t start_time = 0;
  std::uint64_t creation_time = 0;
  bool operator==(const StaleProcess&) const = default;
};

// Where the reap looks and how it ends a process; the tests count and steer it.
struct ProcessSource {
  std::function<std::vector<ProcessRecord>()> snapshot;
  std::function<std::uint32_t()> own_pid;
  std::function<void(const StaleProcess&)> terminate;
  // The system's processes as `table` shows them, with what the selection looks at; this process
  // is our own. Only the processes that could be ours come, and at start-up this process with its
  // start, which the age limit is.
  static ProcessSource of(std::shared_ptr<const platform::ProcessTable> table, bool at_startup = true);
};

void set_reap_targets(const std::filesystem::path& bin_dir, const std::filesystem::path& run_dir,
                      const std::filesystem::path& bridge_script);
std::optional<ReapTargets> current_reap_targets();
// From the engine folder, the run folder and the bridge script; leaves the stored targets as they
// are when the application-data folder is unknown.
// The process table of `app` is the one later passes look at.
void configure_browser_reaper(platform::App& app, const BrowserFolders& folders);
void configure_browser_reaper(platform::App& app);

// Configures, then makes one pass with the start-up age limit on the detached thread "browser-reap".
void start_browser_reaper(platform::App& app);
void browser_reap_thread();
// The pass after a bridge stop: no age limit. Blocks; callers run it on the blocking pool.
void reap_after_stop();

void reap_stale_browser_processes(const ReapTargets& targets, bool at_startup, const ProcessSource& source);

std::vector<StaleProcess> select_stale_browser_processes(const std::vector<ProcessRecord>& records,
                                                         const ReapTargets& targets, std::uint32_t own_pid,
                                                         std::optional<std::uint64_t> started_before);
std::vector<StaleProcess> reverify_stale_processes(const std::vector<StaleProcess>& list, const ReapTargets& targets,
                                                   const ProcessSource& source);
void terminate_if_same_process(const platform::ProcessTable& table, const StaleProcess& target);

bool env_marks_our_agent_browser(const ReapTargets& targets, const std::vector<std::string>& environ);
bool is_our_bridge_node(const std::filesystem::path& bridge_script, const ProcessRecord& record);
bool is_our_agent_browser_executable(const std::filesystem::path& bin_dir, const std::filesystem::path& exe);
bool is_chrome_process(const std::filesystem::path& exe);
// Byte for byte: Linux paths are case-sensitive, so a folder differing only in letter case is
// another folder.
bool paths_match(const std::filesystem::path& a, const std::filesystem::path& b);
std::string env_entry(std::string_view name, std::string_view value);

}  // namespace zorvi::browser
