#include "platform/builder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "platform/headless/headless_app.h"
#include "platform/linux/single_instance.h"

#ifdef ZORVI_HAVE_DESKTOP
#include "platform/desktop/desktop_app.h"
#endif

namespace zorvi::platform {

bool desktop_backend_available() {
#ifdef ZORVI_HAVE_DESKTOP
  return true;
#else
  return false;
#endif
}

namespace {

// Lives as long as the process: while it exists, later launches hand over to us.
std::optional<SingleInstance> g_instance;

std::expected<AppHandle, std::string> make_app(AppBuilder builder, context::AppContext context,
                                               const LaunchOptions& options) {
  if (options.backend == Backend::Desktop) {
#ifdef ZORVI_HAVE_DESKTOP
    return make_desktop_app(std::move(builder), std::move(context), options);
#else
    return std::unexpected("this build has no desktop backend");
#endif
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
  auto on_second = builder.on_second_instance;
  std::string identifier = context.config.identifier;
  auto app = make_app(std::move(builder), std::move(context), options);
  if (!app || !single) return app;

  std::weak_ptr<App> weak = *app;
  auto handler = [weak, on_second](InstanceMessage message) {
    if (auto a = weak.lock(); a && on_second) on_second(*a, message.args, message.cwd);
  };
  auto poster = [weak](std::function<void()> task) {
    auto a = weak.lock();
    return a && a->run_on_main_thread(std::move(task));
  };
  auto instance = SingleInstance::acquire(SingleInstance::Options{identifier, {}, 5000},
                                          InstanceMessage{options.args, current_dir()}, handler, poster);
  if (!instance) {
    // Without the lock we still run, as a lone instance.
    std::cerr << "[single-instance] " << instance.error() << std::endl;
    return app;
  }
  if (!instance->primary()) std::exit(0);
  g_instance.emplace(std::move(*instance));
  return app;
}

int run_app(const AppHandle& app, RunEventHook on_run_event) {
  if (auto* h = dynamic_cast<headless::HeadlessApp*>(app.get())) return h->run(std::move(on_run_event), true);
#ifdef ZORVI_HAVE_DESKTOP
  return run_desktop_app(app, std::move(on_run_event));
#else
  return 1;
#endif
}

}  // namespace zorvi::platform
