#include "files/module.h"

#include "files/file_access_state.h"
#include "platform/app_dirs.h"
#include "platform/file_watcher.h"
#include "platform/xdg_paths.h"

namespace zorvi::files {

namespace {
// The signed-in account's folder beside the application's: it holds who is signed in.
constexpr std::string_view kAccountFolderName = "ai.kandro.desktop";
}  // namespace

std::expected<void, std::string> install_states(platform::App& app) {
  auto data_dir = platform::app_data_dir(app);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  // The application's own folders are outside every grant, whether they exist yet or not.
  ProtectedFolders own;
  own.paths.push_back(canonical_or_planned(*data_dir));
  if (auto local = platform::app_local_data_dir(app)) own.paths.push_back(canonical_or_planned(*local));
  if (auto* paths = app.services().paths)
    if (auto cache = paths->app_cache_dir()) own.paths.push_back(canonical_or_planned(*cache));
  if (auto account = platform::XdgPathService(std::string(kAccountFolderName)).app_data_dir())
    own.paths.push_back(canonical_or_planned(*account));
  auto state = load_file_access_state(*data_dir, std::move(own));
  state->set_file_watch_service(app.services().file_watch);
  (void)app.state().manage(std::move(state));
  return {};
}

void window_released(platform::App& app, std::string_view label) {
  auto state = app.state().try_get<FileAccessState>();
  if (!state) return;
  if (label == "main") cancel_all_file_watches(*state);
  // The temporary files go on the blocking pool; nobody waits for that.
  (void)release_window_file_state(*state, label);
}

}  // namespace zorvi::files
