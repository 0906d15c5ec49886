#pragma once
// The system's processes as /proc shows them, and ending one of them only when it is still the
// process that was looked at.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> exe;  // the executable, links resolved
  std::optional<std::string> cwd;  // the working folder, links resolved: what relative arguments mean
  std::vector<std::string> cmd;    // the program first
  std::vector<std::string> environ;  // "NAME=value"
  std::uint64_t start_time = 0;  // whole seconds since the Unix epoch
  // The start in clock ticks since boot: exact and stable, unlike the seconds, which follow the
  // boot time. Only the user's own processes have one; others are never touched.
  bool has_creation_time = false;
  std::uint64_t creation_time = 0;
};

// What a look for certain processes needs; what it leaves out is never read.
struct SnapshotNeeds {
  // The variables whose entries `environ` keeps; every other entry is left out.
  std::vector<std::string> environ_names;
  // Whether a process's command line and folder are read, asked of the user's own processes with
  // a readable executable, with the record read so far. Unset: never. The table may ask from
  // several threads at once.
  std::function<bool(const ProcessRecord&)> wants_rest;
  // Whether every process comes with its parent and start, as in a full snapshot. When not, only
  // the ones `wants_rest` takes do (asked with id, executable and kept entries alone); the
  // others come with their executable and kept entries if they are the user's, else their id.
  bool every_start = true;
};

// Whether `entry` ("NAME=value") is of a variable `needs` keeps.
bool keeps_environ_entry(const SnapshotNeeds& needs, std::string_view entry);

// The system's processes; subsystems reach it through app.services().
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process, in /proc's order; what another user's process runs (exe, cmd, environ) is not
  // read. Processes that end while being read are left out or come with what could be read.
  virtual std::vector<ProcessRecord> snapshot() const = 0;
  // The processes of snapshot(), each with only what `needs` asks for. The table on /proc reads
  // no more than that; this fallback trims a full snapshot.
  virtual std::vector<ProcessRecord> snapshot_for(const SnapshotNeeds& needs) const;
  // One process; nothing when it is gone.
  virtual std::optional<ProcessRecord> read(std::uint32_t pid) const = 0;
  // SIGKILL to `pid`, through a pidfd opened before the last look: only when the process holding
  // the id then is still the one started at `creation_time` ticks, is the user's, and runs `exe`
  // (compared by `same_exe`). Gives whether the signal was sent.
  virtual bool kill_if_same_process(std::uint32_t pid, std::uint64_t creation_time, const std::string& exe,
                                    bool (*same_exe)(const std::string&, const std::string&)) const = 0;
};

}  // namespace zorvi::platform
