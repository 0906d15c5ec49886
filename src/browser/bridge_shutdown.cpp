#include "browser/bridge_shutdown.h"

#include <future>

#include "base/async.h"
#include "browser/browser_reaper.h"

namespace zorvi::browser {

void shutdown_browser_bridge_at_exit() {
  // No bridge child is started by this build, so the bridge's slot is always empty here.
  std::future<void> pass = base::Runtime::global().spawn_blocking([] { reap_stale_browser_processes(); });
  // A runtime already shut down drops the task; the broken promise still ends the wait.
  pass.wait();
}

}  // namespace zorvi::browser
