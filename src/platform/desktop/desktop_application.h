#pragma once
// The desktop backend's App: the GTK main loop, the windows by label, the shared web context
// that serves the front end and carries the command channel, and the desktop services.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "platform/app_core.h"
#include "platform/builder.h"
#include "platform/command_channel.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/gobject_ptr.h"
#include "platform/desktop/ipc_scheme.h"
#include "platform/desktop/main_thread_queue.h"
#include "platform/event_bus.h"
#include "platform/xdg_paths.h"

namespace zorvi::platform::desktop {

class DesktopWindow;

class DesktopApp : public AppCore {
 public:
  // Call on the thread that will run the loop, after gtk_init.
  DesktopApp(AppBuilder builder, context::AppContext context, LaunchOptions options);
  ~DesktopApp() override;

  Backend backend() const override { return Backend::Desktop; }
  bool run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec window_spec) override;

  int run(RunEventHook on_run_event);

  // For the windows, on the main thread.
  MainThreadQueue& queue() { return queue_; }
  IpcBodyReader& ipc_reader() { return ipc_reader_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  // The content manager of a new webview: the bootstrap with its label, the page scripts, the
  // test probe when one is configured.
  GObjectPtr<WebKitUserContentManager> content_manager_for(const std::string& label);
  // A window's page finished loading.
  void page_loaded();
  // The window whose webview this is, if it is one of ours.
  std::shared_ptr<DesktopWindow> window_for_view(WebKitWebView* view) const;
  GdkPixbuf* window_icon() const { return window_icon_.get(); }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer self);
  void deliver_event(const PageEvent& event);
  void end_loop() override;
  void tear_down();
  void release_toolkit();
  GtkWindow* dialog_parent() const;
  std::vector<std::shared_ptr<DesktopWindow>> desktop_windows() const;
  void set_up_web_context();
  void load_test_probe();

  MainThreadQueue queue_;
  IpcBodyReader ipc_reader_;

  XdgPathService paths_;
  DesktopNotifications notifications_;
  DesktopDeepLink deep_link_;
  DesktopOpener opener_;
  DesktopDialogs dialogs_;
  DesktopAutostart autostart_;
  DesktopClipboard clipboard_;
  DesktopShortcuts shortcuts_;
  DesktopTray tray_;

  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<GdkPixbuf> window_icon_;
  std::vector<std::string> page_scripts_;
  std::optional<std::string> test_probe_;
  bool start_up_trimmed_ = false;
};

}  // namespace zorvi::platform::desktop
