/*
 * Trims a full process snapshot to the records a caller wants, reducing each one's environment
 * before the caller's predicate sees it.
 */
#include "platform/process_table.h"

#include <algorithm>

namespace zorvi::platform {

bool keeps_environ_entry(const SnapshotNeeds& needs, std::string_view entry) {
  // For the name "PATH", "PATHEXT=x" fails because its character 4 is 'E', not '='. The size test
  // comes first to keep that index in range.
  return std::any_of(needs.environ_names.begin(), needs.environ_names.end(), [&](const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
  });
}

std::vector<ProcessRecord> ProcessTable::snapshot_for(const SnapshotNeeds& needs) const {
  std::vector<ProcessRecord> wanted;
  if (!needs.wants_rest) return wanted;
  for (auto& record : snapshot()) {
    if (record.pid == needs.left_out || !record.has_creation_time || !record.exe) continue;
    std::erase_if(record.environ, [&](const std::string& entry) { return !keeps_environ_entry(needs, entry); });
    if (needs.wants_rest(ProcessRecord{.pid = record.pid, .exe = record.exe, .environ = record.environ}))
      wanted.push_back(std::move(record));
  }
  return wanted;
}

}  // namespace zorvi::platform
