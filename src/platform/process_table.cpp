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
    if (!record.exe) {
      record.environ.clear();
    } else {
      std::erase_if(record.environ, [&](const std::string& entry) { return !keeps_environ_entry(needs, entry); });
    }
    if (!record.exe || !needs.wants_command || !needs.wants_command(record)) {
      record.cwd.reset();
      record.cmd.clear();
    }
  }
  return records;
}

}  // namespace zorvi::platform
