#include "frontdata/inactive_store.h"

#include <exception>

#include "base/crypto.h"

namespace zorvi::frontdata {

StoreLock::Guard::Guard(StoreLock& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()), broken_(owner.broken_) {}

StoreLock::Guard::~Guard() {
  // Unwinding past a guard means its holder failed while it held the lock.
  if (std::uncaught_exceptions() > exceptions_on_entry_) owner_.broken_ = true;
}

std::shared_ptr<InactiveStore> open_inactive_store(const std::filesystem::path& local_data_dir) {
  return std::make_shared<InactiveStore>(local_data_dir / "inactive-memory" / base::uuid_v4());
}

void invalidate_main_spill_sessions(InactiveStore& store, std::string_view window_label) {
  if (window_label == "main") store.advance_generation();
}

}  // namespace zorvi::frontdata
