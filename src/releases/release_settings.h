#pragma once
// What the release commands' updater is built from and how it installs. Production values come
// from the application context; tests set their own key, installer and limits.
#include <chrono>
#include <string>
#include <vector>

#include "releases/installer.h"
#include "releases/updater.h"

namespace zorvi::releases {

struct ReleaseSettings {
  UpdaterConfig updater;
  std::vector<std::string> installer_command = default_installer_command();
  std::chrono::nanoseconds download_inactivity_limit = kDownloadInactivityLimit;
};

}  // namespace zorvi::releases
