#include "frontdata/inactive_store.h"

#include <system_error>
#include <vector>

#include "base/async.h"
#include "base/crypto.h"

namespace zorvi::frontdata {

std::shared_ptr<InactiveStore> open_inactive_store(const std::filesystem::path& local_data_dir) {
  return std::make_shared<InactiveStore>(local_data_dir / "inactive-memory" / base::uuid_v4(),
                                         std::make_shared<std::atomic<std::uint64_t>>(0));
}

void invalidate_main_spill_sessions(const std::shared_ptr<InactiveStore>& store, std::string_view window_label) {
  if (window_label != "main") return;
  std::uint64_t current = store->generation()->fetch_add(1) + 1;
  base::Runtime::global().spawn_blocking([store, current] {
    std::vector<std::filesystem::path> stale;
    {
      std::lock_guard guard(store->lock());
      auto& sessions = store->sessions();
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.generation < current) {
          stale.push_back(it->second.folder);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& folder : stale) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  });
}

}  // namespace zorvi::frontdata
