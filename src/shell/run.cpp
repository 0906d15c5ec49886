#include "shell/run.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "assets/frontend.h"
#include "base/strcat.h"
#include "diagnostics/error_tracking.h"
#include "platform/dispatcher.h"
#include "shell/focus.h"
#include "shell/launcher_hotkey.h"
#include "shell/page_scripts.h"
#include "shell/setup.h"

namespace zorvi::shell {

namespace {

struct ContextJob {
  std::function<std::expected<context::AppContext, std::string>()> body;
  std::optional<std::expected<context::AppContext, std::string>> result;
};

void* context_thread_entry(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  try {
    job->result = job->body();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

context::AppContext build_context_on_thread(std::function<std::expected<context::AppContext, std::string>()> body,
                                            std::size_t stack_bytes) {
  ContextJob job{std::move(body), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_exit(base::fmt(kContextThreadFailed, std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    fatal_exit(base::fmt(kContextBuildFailed, job.result ? job.result->error() : std::string("no context")));
  return std::move(**job.result);
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string&) {
  if (auto* deep_link = app.services().deep_link) deep_link->handle_cli_arguments(args);
  focus_main_window(app);
}

void release_window(platform::App& app, std::span<const platform::Module> modules, std::string_view label) {
  for (const auto& module : modules)
    if (module.hooks.window_released) module.hooks.window_released(app, label);
}

void on_page_load(platform::App& app, std::span<const platform::Module> modules, const std::string& webview_label,
                  const platform::PageLoadEvent& event) {
  if (event.phase == platform::PageLoadPhase::Started) release_window(app, modules, webview_label);
}

void on_window_event(platform::App& app, std::span<const platform::Module> modules, platform::Window& window,
                     const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::Destroyed) release_window(app, modules, window.label());
}

platform::RunEventHook make_run_event_hook(std::span<const platform::Module> modules) {
  return [modules](platform::App& app, platform::RunEvent event) {
    if (event != platform::RunEvent::ExitRequested && event != platform::RunEvent::Exit) return;
    if (event == platform::RunEvent::ExitRequested) platform::cancel_running_commands();
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
      if (it->hooks.exit) it->hooks.exit(app);
  };
}

platform::AppBuilder make_app_builder(const platform::ModuleSet& modules) {
  platform::AppBuilder builder;
  for (std::string_view name : kShellServices) builder.plugin(std::string(name));
  builder.on_second_instance = on_second_instance;

  // The shortcut service calls back without the application; setup tells us which one it is.
  auto app_slot = std::make_shared<std::weak_ptr<platform::App>>();
  builder.on_shortcut = [app_slot](const platform::ShortcutKey& key, platform::ShortcutState state) {
    if (auto app = app_slot->lock()) on_global_shortcut(*app, key, state);
  };

  builder.focus_main_window = [](platform::App& app) { focus_main_window(app); };

  std::span<const platform::Module> list = modules.modules;
  builder.on_page_load = [list](platform::App& app, const std::string& label, const platform::PageLoadEvent& event) {
    on_page_load(app, list, label, event);
  };
  builder.on_window_event = [list](platform::App& app, platform::Window& window, const platform::WindowEvent& event) {
    on_window_event(app, list, window, event);
  };
  builder.setup = [app_slot, list](platform::App& app) -> std::expected<void, std::string> {
    *app_slot = app.weak_from_this();
    auto done = setup_app(app, list);
    if (!done) return std::unexpected(base::fmt(kSetupHookError, done.error()));
    return {};
  };
  builder.dispatch = [table = modules.commands](platform::App& app, platform::CommandRequest& request) {
    return platform::dispatch_command(app, request, table);
  };
  builder.page_scripts = {std::string(kLinkClickInterceptionScript), std::string(kAlertConfirmScript)};
  return builder;
}

int run(const std::vector<std::string>& args, platform::Backend backend, const platform::ModuleSet& modules) {
  // Held for the whole process and never dropped: the process ends from inside the event loop.
  static auto* error_tracking = new diag::ErrorTrackingGuard(diag::init_error_tracking());
  (void)error_tracking;

  context::AppContext context =
      build_context_on_thread([] { return context::app_context_thread_main(assets::frontend()); });

  platform::AppBuilder builder = make_app_builder(modules);
  auto app = platform::build_app(std::move(builder), std::move(context), platform::LaunchOptions{backend, args});
  if (!app) fatal_exit(base::fmt(kBuildAppFailed, app.error()));
  return platform::run_app(*app, make_run_event_hook(modules.modules));
}

}  // namespace zorvi::shell
