/*
 * Starts the process and connects the application's callbacks to the modules. The run installs
 * crash capture and error tracking, builds the context on a separate thread, assembles the
 * builder, and hands both to the platform layer before entering the event loop. Page loads and
 * destroyed windows lead to the same release hooks, and exit events walk the modules backwards.
 * Start-up failures in the context or the application build end the process instead of returning
 * to the caller.
 */
#include "shell/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>

#include "assets/frontend.h"
#include "base/async.h"
#include "base/signal_stack.h"
#include "base/strcat.h"
#include "diagnostics/crash_capture.h"
#include "diagnostics/error_tracking.h"
#include "platform/dispatcher.h"
#include "platform/xdg_paths.h"
#include "shell/focus.h"
#include "shell/launcher_hotkey.h"
#include "shell/page_scripts.h"
#include "shell/setup.h"

namespace zorvi::shell {

namespace {

// Shared between the starting thread and the context thread. It lives on the starter's stack,
// which is sound because the starter joins before reading the result or returning.
struct ContextJob {
  std::function<std::expected<context::AppContext, std::string>()> body;
  std::optional<std::expected<context::AppContext, std::string>> result;
};

// Exceptions become error results here, because one escaping a thread's entry function would
// terminate the process without the context-build message.
void* context_thread_entry(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  base::ensure_signal_stack();
  try {
    job->result = job->body();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

#if defined(ZORVI_TEST_HOOKS)
// Recurses until the stack is gone; the bound is never reached, it only keeps the call finite to
// the compiler.
[[gnu::noinline]] std::size_t overflow_stack(std::size_t depth) {
  // The volatile array forces real stack use in each call, and reading it after the recursive call
  // keeps that call from becoming a tail call. At 4096 bytes or more per frame, an 8 MiB stack
  // holds fewer than 2048 of them.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == SIZE_MAX) return 0;
  return overflow_stack(depth + 1) + static_cast<std::size_t>(frame[0]);
}

// Lets a test overflow a runtime worker's stack through the real binary, before anything else runs.
void overflow_a_worker_when_asked() {
  const char* asked = std::getenv("ZORVI_TEST_OVERFLOW_WORKER");
  if (!asked || std::string_view(asked) != "1") return;
  boost::asio::post(base::Runtime::global().io_context(), [] { (void)overflow_stack(0); });
  // Parks the calling thread so start-up goes no further while the worker overflows. The loop is
  // needed because pause returns after a handled signal.
  for (;;) ::pause();
}
#endif

}  // namespace

// The log folder is tried only when the cache folder cannot be determined. With neither, no
// handlers are installed and start-up goes on.
void install_fatal_error_capture() {
  // No application yet: its path service gives these same folders from the XDG variables.
  platform::XdgPathService paths{std::string(context::kIdentifier)};
  std::optional<std::filesystem::path> folder;
  if (auto cache = paths.app_cache_dir()) {
    folder = *cache / std::string(diag::kCrashFolderName);
  } else if (auto logs = paths.app_log_dir()) {
    folder = *logs / std::string(diag::kCrashFolderName);
  }
  // The result is dropped, so a failure to install the handlers does not stop the launch.
  if (folder) (void)diag::install_crash_capture(*folder, context::kVersionText);
}

context::AppContext build_context_on_thread(std::function<std::expected<context::AppContext, std::string>()> body,
                                            std::size_t stack_bytes) {
  ContextJob job{std::move(body), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A rejected stack size skips thread creation, and both failures share the exit below. The
  // pthread calls return the error number rather than setting errno, which is why rc goes to
  // strerror.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_exit(base::fmt(kContextThreadFailed, std::strerror(rc)));
  // Waits for the entry function to finish, which makes reading job.result free of races without a
  // lock.
  pthread_join(thread, nullptr);
  // The outer optional is empty if nothing was stored, and the inner value holds the body's error.
  // Both must be ruled out before the double dereference below.
  if (!job.result || !*job.result)
    fatal_exit(base::fmt(kContextBuildFailed, job.result ? job.result->error() : std::string("no context")));
  return std::move(**job.result);
}

// Links in the second launch's arguments are handed over before the main window is focused.
// Without the deep-link service the launch still brings the window forward.
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string&) {
  if (auto* deep_link = app.services().deep_link) deep_link->handle_cli_arguments(args);
  focus_main_window(app);
}

void release_window(platform::App& app, std::span<const platform::WindowReleasedHook> hooks, std::string_view label) {
  for (auto hook : hooks) hook(app, label);
}

// Only the start of a load releases anything, since that is when the old page gives way; other
// phases are ignored. This covers a reload, where the window survives and no destroyed event
// arrives.
void on_page_load(platform::App& app, std::span<const platform::WindowReleasedHook> hooks,
                  const std::string& webview_label, const platform::PageLoadEvent& event) {
  if (event.phase == platform::PageLoadPhase::Started) release_window(app, hooks, webview_label);
}

void on_window_event(platform::App& app, std::span<const platform::WindowReleasedHook> hooks, platform::Window& window,
                     const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::Destroyed) release_window(app, hooks, window.label());
}

// Both exit events run the hooks, so a module's exit hook must tolerate a second call when a
// request is followed by the exit itself. Running commands are cancelled before the first hook.
// With modules A, B and C the order is C, B, A, and a module without a hook is skipped.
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
  // The slot is shared by this callback and setup, and holds a weak pointer so the callback does
  // not keep the application alive. A shortcut arriving before setup fills it, or after the
  // application is gone, is ignored.
  builder.on_shortcut = [app_slot](const platform::ShortcutKey& key, platform::ShortcutState state) {
    if (auto app = app_slot->lock()) on_global_shortcut(*app, key, state);
  };

  builder.focus_main_window = [](platform::App& app) { focus_main_window(app); };

  // The callbacks capture these spans by value, which copies the view and not the elements. The
  // underlying module and hook arrays must outlive the application.
  std::span<const platform::Module> list = modules.modules;
  std::span<const platform::WindowReleasedHook> released = modules.window_released;
  builder.on_page_load = [released](platform::App& app, const std::string& label,
                                    const platform::PageLoadEvent& event) { on_page_load(app, released, label, event); };
  builder.on_window_event = [released](platform::App& app, platform::Window& window,
                                       const platform::WindowEvent& event) {
    on_window_event(app, released, window, event);
  };
  // The slot is filled before setup_app runs, so a shortcut that fires during setup already finds
  // the application. A setup error is wrapped with a prefix and passed on to the platform layer.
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

// Crash capture precedes everything else so that failures in the later steps can be recorded. The
// module set must stay alive through the event loop, because the builder's callbacks and the exit
// hook refer to it.
int run(const std::vector<std::string>& args, platform::Backend backend, const platform::ModuleSet& modules) {
  // Held for the whole process and never dropped: the process ends from inside the event loop.
  install_fatal_error_capture();
  static auto* error_tracking = new diag::ErrorTrackingGuard(diag::init_error_tracking());
  (void)error_tracking;
#if defined(ZORVI_TEST_HOOKS)
  overflow_a_worker_when_asked();
#endif

  // Blocks until the context is ready; a failure exits inside the call, so the code below can rely
  // on having a context.
  context::AppContext context =
      build_context_on_thread([] { return context::app_context_thread_main(assets::frontend()); });

  platform::AppBuilder builder = make_app_builder(modules);
  // The builder and context are moved in and must not be used afterwards.
  auto app = platform::build_app(std::move(builder), std::move(context), platform::LaunchOptions{backend, args});
  if (!app) fatal_exit(base::fmt(kBuildAppFailed, app.error()));
  return platform::run_app(*app, make_run_event_hook(modules.modules));
}

}  // namespace zorvi::shell
