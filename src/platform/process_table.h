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
  bool operator==(const ProcessRecord&) const = default;
};

// What a look for certain processes needs; what it leaves out is never kept.
struct SnapshotNeeds {
  // The variables whose entries `environ` keeps; every other entry is left out.
  std::vector<std::string> environ_names;
  // Whether a process is wanted, asked of every process whose executable can be read, with its
  // id, executable and kept entries. A wanted process that is the user's comes with everything
  // else too: parent, start, command line and folder. Every other process is left out, and its
  // owner is not asked; so are the kernel's own (kthreadd and what it starts), which are not
  // asked about. Unset: none is wanted. The table may ask from several threads at once.
  std::function<bool(const ProcessRecord&)> wants_rest;
  // A process left out before anything of it is read, whatever it runs.
  std::optional<std::uint32_t> left_out;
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
  // The processes of snapshot() that `needs` wants, each with only what it asks for. The table on
  // /proc reads no more than it takes to decide; this fallback trims a full snapshot.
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
