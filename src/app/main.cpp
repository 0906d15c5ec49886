// zorvi-desktop: the desktop client. `--headless` runs it on the in-memory backend, driven by the
// control protocol on standard input; `--install-update` is the privileged install step.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/modules.h"
#include "platform/builder.h"
#include "releases/installer.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  // Root's side of an update, started by pkexec: nothing of the client starts.
  if (argc == 2 && argv[1] == zorvi::releases::kInstallStepArgument) {
    int code = zorvi::releases::install_step_main();
    std::fflush(stdout);
    std::_Exit(code);
  }
  // A reader of our output that went away must not end the process before its exit path runs:
  // writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto backend = zorvi::platform::Backend::Desktop;
  std::vector<std::string> passed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--has-desktop-backend") return zorvi::platform::desktop_backend_available() ? 0 : 1;
    if (i > 0 && args[i] == "--headless") {
      backend = zorvi::platform::Backend::Headless;
      continue;
    }
    passed.push_back(args[i]);
  }
  // A build without the desktop backend runs headless; with one, the backend's module is loaded
  // only now that a desktop is asked for, and a missing module is a clear start-up error.
  if (!zorvi::platform::desktop_backend_built()) backend = zorvi::platform::Backend::Headless;
  int code = zorvi::shell::run(passed, backend, zorvi::app::modules());
  // Background threads (log writer, hang watch, runtime pools) live for the whole process; ending
  // here without static destructors keeps them from waking on destroyed objects.
  // Only the output streams: the control-protocol reader may still hold standard input's lock.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
