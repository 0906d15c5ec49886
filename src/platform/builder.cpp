#include "platform/builder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "platform/headless/headless_app.h"
#include "platform/linux/single_instance.h"

#include "platform/desktop_backend.h"

namespace zorvi::platform {

bool desktop_backend_built() {
#ifdef ZORVI_HAVE_DESKTOP
  return true;
#else
  return false;
#endif
}

bool desktop_backend_available() { return desktop_backend().has_value(); }

namespace {

// Lives as long as the process: while it exists, later launches hand over to us.
std::optional<SingleInstance> g_instance;

std::expected<AppHandle, std::string> make_app(AppBuilder builder, context::AppContext context,
                                               const LaunchOptions& options) {
  if (options.backend == Backend::Desktop) {
    auto desktop = desktop_backend();
    if (!desktop) return std::unexpected(desktop.error());
    return (*desktop)->make_app(std::move(builder), std::move(context), options);
  }
  return std::make_shared<headless::HeadlessApp>(std::move(builder), std::move(context), options);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::expected<AppHandle, std::string> build_app(AppBuilder builder, context::AppContext context,
                                                const LaunchOptions& options) {
  bool single = std::any_of(builder.services.begin(), builder.services.end(),
                            [](const ServiceRegistration& s) { return s.name == "single-instance"; });
  if (!single) return make_app(std::move(builder), std::move(context), options);

  // The handover comes before any window system is touched, so a second launch works even
  // where this process could not open a display.
  auto target = std::make_shared<std::weak_ptr<App>>();
  auto on_second = builder.on_second_instance;
  auto handler = [target, on_second](InstanceMessage message) {
    if (auto a = target->lock(); a && on_second) on_second(*a, message.args, message.cwd);
  };
  auto poster = [target](std::function<void()> task) {
    auto a = target->lock();
    return a && a->run_on_main_thread(std::move(task));
  };
  auto instance = SingleInstance::acquire(SingleInstance::Options{context.config.identifier, {}, 5000},
                                          InstanceMessage{options.args, current_dir()}, handler, poster);
  if (instance && !instance->primary()) std::exit(0);
  // A running instance that would not take our arguments: a second full instance would fight it
  // for the same files.
  if (!instance && instance.error().instance_running) {
    std::cerr << "[single-instance] " << instance.error() << "; not starting a second instance" << std::endl;
    std::exit(1);
  }
  // Without the lock we still run, as a lone instance.
  if (!instance) std::cerr << "[single-instance] " << instance.error() << std::endl;

  auto app = make_app(std::move(builder), std::move(context), options);
  if (app) *target = *app;
  if (instance) g_instance.emplace(std::move(*instance));
  return app;
}

int run_app(const AppHandle& app, RunEventHook on_run_event) {
  if (auto* h = dynamic_cast<headless::HeadlessApp*>(app.get())) return h->run(std::move(on_run_event), true);
  auto desktop = desktop_backend();
  return desktop ? (*desktop)->run_app(app, std::move(on_run_event)) : 1;
}

}  // namespace zorvi::platform
