#include "browser/browser_reaper.h"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace zorvi::browser {

namespace {

std::mutex g_targets_mutex;
std::vector<std::filesystem::path> g_targets;

}  // namespace

std::vector<std::filesystem::path> stale_process_targets() {
  std::lock_guard lock(g_targets_mutex);
  return g_targets;
}

void start_browser_reaper(platform::App& app) {
  std::vector<std::filesystem::path> targets;
  if (auto* paths = app.services().paths) {
    if (auto dir = paths->app_data_dir()) {
      targets.push_back(*dir / "bridge-node");
      targets.push_back(*dir / "agent-browser-run");
    }
  }
  {
    std::lock_guard lock(g_targets_mutex);
    g_targets = std::move(targets);
  }
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "browser-reap");
      reap_stale_browser_processes();
    }).detach();
  } catch (const std::system_error&) {
  }
}

void reap_stale_browser_processes() {
  // No bridge child or agent-browser run is started by this build, so no process can have been
  // left under the targets; the pass has nothing to end.
}

}  // namespace zorvi::browser
