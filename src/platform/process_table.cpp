#include "platform/process_table.h"

#include <algorithm>

namespace zorvi::platform {

bool keeps_environ_entry(const SnapshotNeeds& needs, std::string_view entry) {
  return std::any_of(needs.environ_names.begin(), needs.environ_names.end(), [&](const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
  });
}

std::vector<ProcessRecord> ProcessTable::snapshot_for(const SnapshotNeeds& needs) const {
  auto records = snapshot();
  for (auto& record : records) {
    if (!record.has_creation_time || !record.exe) {
      record = ProcessRecord{.pid = record.pid};
      continue;
    }
    std::erase_if(record.environ, [&](const std::string& entry) { return !keeps_environ_entry(needs, entry); });
    ProcessRecord asked{.pid = record.pid, .exe = record.exe, .environ = record.environ};
    if (!needs.wants_rest || !needs.wants_rest(asked)) record = ProcessRecord{.pid = record.pid};
  }
  return records;
}

}  // namespace zorvi::platform
