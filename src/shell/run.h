#pragma once
// Process start-up: error tracking, the application context on its own thread,
// the shell services and hooks, then the event loop for the rest of the process.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "platform/builder.h"
#include "platform/command_module.h"

namespace zorvi::shell {

// Registered in this order.
inline constexpr std::array<std::string_view, 11> kShellServices = {
    "single-instance", "notification", "deep-link", "opener",         "updater",        "process",
    "fs",              "dialog",       "autostart", "clipboard-manager", "global-shortcut"};

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "gen-app-context";
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack: {}";
inline constexpr std::string_view kContextBuildFailed = "failed to create the generated application context: {}";
inline constexpr std::string_view kBuildAppFailed = "error while building the application: {}";
inline constexpr std::string_view kSetupHookError = "error encountered during setup hook: {}";

// The whole life of the process; returns its exit code. `args` are the process's arguments,
// program path first.
int run(const std::vector<std::string>& args, platform::Backend backend, const platform::ModuleSet& modules);

// The crash handlers, first thing in the run so a crash at any later point leaves a record: into
// the cache folder's "crashes", or the log folder's when there is no cache folder.
void install_fatal_error_capture();

// Runs `body` on a thread with `stack_bytes` of stack and waits for it. A thread that cannot be
// created, or a body that fails or throws, ends the process with exit code 101.
context::AppContext build_context_on_thread(std::function<std::expected<context::AppContext, std::string>()> body,
                                            std::size_t stack_bytes = kContextThreadStack);

// The services in order and the four hooks (page load, window event, setup, dispatcher), plus the
// second-instance and global-shortcut callbacks.
platform::AppBuilder make_app_builder(const platform::ModuleSet& modules);

// Exit requested cancels the running async commands; exit requested and exit each run every
// module's exit hook, in reverse order, to completion on the calling thread.
platform::RunEventHook make_run_event_hook(std::span<const platform::Module> modules);

void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Tells every module, through `hooks` in their order, that the window `label` let go of its page.
// States not registered yet are skipped; never fails and never waits for the disk.
void release_window(platform::App& app, std::span<const platform::WindowReleasedHook> hooks, std::string_view label);

// A page that starts loading or a window that is gone releases what the modules held for it.
void on_page_load(platform::App& app, std::span<const platform::WindowReleasedHook> hooks,
                  const std::string& webview_label, const platform::PageLoadEvent& event);
void on_window_event(platform::App& app, std::span<const platform::WindowReleasedHook> hooks, platform::Window& window,
                     const platform::WindowEvent& event);

}  // namespace zorvi::shell
