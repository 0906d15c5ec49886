/*
 * Looks up the application's folders through the path service and turns a failure into a full
 * sentence for the caller. A missing service and a failed lookup share one template, giving for
 * example "no app data dir: the path service is not available".
 */
#include "platform/app_dirs.h"

#include "base/strcat.h"

namespace zorvi::platform {

namespace {
constexpr std::string_view kNoPathService = "the path service is not available";
}

std::expected<std::filesystem::path, std::string> app_data_dir(App& app) {
  auto* paths = app.services().paths;
  if (!paths) return std::unexpected(base::fmt(kNoAppDataDirFatal, kNoPathService));
  auto dir = paths->app_data_dir();
  if (!dir) return std::unexpected(base::fmt(kNoAppDataDirFatal, dir.error()));
  return *dir;
}

std::expected<std::filesystem::path, std::string> app_local_data_dir(App& app) {
  auto* paths = app.services().paths;
  if (!paths) return std::unexpected(base::fmt(kNoLocalAppDataDir, kNoPathService));
  auto dir = paths->app_local_data_dir();
  if (!dir) return std::unexpected(base::fmt(kNoLocalAppDataDir, dir.error()));
  return *dir;
}

}  // namespace zorvi::platform
