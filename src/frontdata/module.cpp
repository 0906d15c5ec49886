#include "frontdata/module.h"

#include <cstdio>

#include "frontdata/inactive_store.h"
#include "platform/app_dirs.h"

namespace zorvi::frontdata {

std::expected<void, std::string> install_states(platform::App& app) {
  auto local_dir = platform::app_local_data_dir(app);
  if (!local_dir) {
    // The cause on a diagnostic line of its own; the fatal line is the bare sentence.
    std::fprintf(stderr, "[frontdata] %s\n", local_dir.error().c_str());
    std::fflush(stderr);
    return std::unexpected(std::string(platform::kNoLocalAppDataDirFatal));
  }
  (void)app.state().manage(open_inactive_store(*local_dir));
  return {};
}

void window_released(platform::App& app, std::string_view label) {
  if (auto store = app.state().try_get<InactiveStore>()) invalidate_main_spill_sessions(*store, label);
}

}  // namespace zorvi::frontdata
