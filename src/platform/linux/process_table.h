#pragma once
// The process table on /proc.
#include <memory>

#include "platform/process_table.h"

namespace zorvi::platform::linux_os {

std::shared_ptr<ProcessTable> make_process_table();

// What the table answers with, for the platform's own use. Every process, in /proc's order;
// what another user's process runs (exe, cmd, environ) is not read. Processes that end while
// being read are left out or come with what could be read.
std::vector<ProcessRecord> snapshot_processes();
// The same with only what `needs` asks for (ProcessTable::snapshot_for).
std::vector<ProcessRecord> snapshot_processes(const SnapshotNeeds& needs);
std::optional<ProcessRecord> read_process(std::uint32_t pid);
bool kill_if_same_process(std::uint32_t pid, std::uint64_t creation_time, const std::string& exe,
                          bool (*same_exe)(const std::string&, const std::string&));

}  // namespace zorvi::platform::linux_os
