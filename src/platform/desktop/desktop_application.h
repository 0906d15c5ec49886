#pragma once
// The desktop backend's App: the GTK main loop, the windows by label, the shared web context
// that serves the front end and carries the command channel, and the desktop services.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "platform/builder.h"
#include "platform/command_channel.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/gobject_ptr.h"
#include "platform/desktop/main_thread_queue.h"
#include "platform/event_bus.h"
#include "platform/xdg_paths.h"

namespace zorvi::platform::desktop {

class DesktopWindow;

class DesktopApp : public App {
 public:
  // Call on the thread that will run the loop, after gtk_init.
  DesktopApp(AppBuilder builder, context::AppContext context, LaunchOptions options);
  ~DesktopApp() override;

  Backend backend() const override { return Backend::Desktop; }
  const context::AppContext& context() const override { return context_; }
  bool run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec window_spec) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void emit(const EventTarget& target, std::string_view name, const Json& payload) override;
  ListenerId listen(std::string name, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  StateRegistry& state() override { return states_; }
  const Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override;
  void exit(int code) override;
  void restart() override;

  int run(RunEventHook on_run_event);
  // After run: whether the program asked to be started again.
  bool restart_requested() const { return restart_; }
  const LaunchOptions& launch_options() const { return options_; }

  // For the windows, on the main thread.
  MainThreadQueue& queue() { return queue_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  // The content manager of a new webview: the bootstrap with its label, the page scripts, the
  // test probe when one is configured.
  GObjectPtr<WebKitUserContentManager> content_manager_for(const std::string& label);
  void window_event(DesktopWindow& window, const WindowEvent& event);
  void page_load(const std::string& label, PageLoadEvent event);
  void window_destroyed(const std::string& label);
  // The window whose webview this is, if it is one of ours.
  std::shared_ptr<DesktopWindow> window_for_view(WebKitWebView* view) const;
  GdkPixbuf* window_icon() const { return window_icon_.get(); }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer self);
  void handle_ipc(WebKitURISchemeRequest* request);
  void deliver_to_page(const std::string& label, const std::string& script);
  void finish_exit();
  void tear_down();
  void release_toolkit();
  GtkWindow* dialog_parent() const;
  void set_up_web_context();
  void load_test_probe();

  AppBuilder builder_;
  context::AppContext context_;
  LaunchOptions options_;
  MainThreadQueue queue_;
  EventBus bus_;
  StateRegistry states_;

  XdgPathService paths_;
  DesktopNotifications notifications_;
  DesktopDeepLink deep_link_;
  DesktopOpener opener_;
  DesktopDialogs dialogs_;
  DesktopAutostart autostart_;
  DesktopClipboard clipboard_;
  DesktopShortcuts shortcuts_;
  DesktopTray tray_;
  Services services_;
  std::unique_ptr<CommandChannel> channel_;

  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<GdkPixbuf> window_icon_;
  std::vector<std::string> page_scripts_;
  std::optional<std::string> test_probe_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DesktopWindow>, std::less<>> windows_;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  RunEventHook on_run_event_;
};

}  // namespace zorvi::platform::desktop
