#include "platform/desktop/desktop_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "context/app_context.h"
#include "platform/desktop/desktop_application.h"

namespace zorvi::platform {

namespace {

std::string program_name(const LaunchOptions& options) {
  if (options.args.empty()) return "zorvi-desktop";
  return std::filesystem::path(options.args.front()).filename().string();
}

}  // namespace

std::expected<std::shared_ptr<App>, std::string> make_desktop_app(AppBuilder builder, context::AppContext context,
                                                                  const LaunchOptions& options) {
  // Global shortcuts and window placement need X11; on a Wayland session this means XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname(program_name(options).c_str());
  // The windows' class is the launcher entry's StartupWMClass and the installed icon's name.
  gdk_set_program_class(std::string(context::kIdentifier).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display (is DISPLAY set?)");
  return std::make_shared<desktop::DesktopApp>(std::move(builder), std::move(context), options);
}

int run_desktop_app(const std::shared_ptr<App>& app, RunEventHook on_run_event) {
  auto* desktop_app = dynamic_cast<desktop::DesktopApp*>(app.get());
  if (!desktop_app) return 1;
  int code = desktop_app->run(std::move(on_run_event));
  if (!desktop_app->restart_requested()) return code;
  // Started again as the same program with the same arguments. The single-instance socket is
  // closed on exec, and the new process takes its name over.
  const auto& args = desktop_app->launch_options().args;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (!args.empty()) ::execv("/proc/self/exe", argv.data());
  std::cerr << "[desktop] could not start the program again" << std::endl;
  return code;
}

}  // namespace zorvi::platform
