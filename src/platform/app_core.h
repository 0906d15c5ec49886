#pragma once
// What both backends share, once: the window registry, listeners and emit, exit once, the
// page-load and window-event hooks, setup with its fatal exit, and the command channel. Each
// backend derives from it and fills in only what differs: its loop, its windows, its services.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "platform/builder.h"
#include "platform/command_channel.h"
#include "platform/event_bus.h"

namespace zorvi::platform {

inline constexpr std::string_view kLoopEnded = "the event loop has ended";
inline constexpr std::string_view kWindowNeedsLabel = "a window needs a label";
inline constexpr std::string_view kWindowExists = "a window labelled `{}` already exists";
// Printed on standard error before a failed setup ends the process with kSetupFailedCode.
inline constexpr std::string_view kSetupFailed = "Failed to setup app: ";
inline constexpr int kSetupFailedCode = 101;

class AppCore : public App {
 public:
  ~AppCore() override;

  const context::AppContext& context() const override { return context_; }
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void emit(const EventTarget& target, std::string_view name, const OrderedJson& payload) override;
  ListenerId listen(std::string name, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  StateRegistry& state() override { return states_; }
  const Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override;
  // The first call wins; later ones (and calls once the loop has ended) change nothing.
  void exit(int code) override;
  void restart() override;

  CommandChannel& channel() { return *channel_; }
  const LaunchOptions& launch_options() const { return options_; }
  // After the loop: the code to end with, and whether the program asked to be started again.
  int exit_code() const;
  bool restart_requested() const;

  // The hooks, as a backend's windows report what happened to them (main thread).
  void window_event(Window& window, const WindowEvent& event);
  // A page that starts loading drops the listeners its predecessor registered.
  void page_load(const std::string& label, const PageLoadEvent& event);
  // The window is gone: its listeners go too, and when it was the last one the application
  // exits, as any desktop program does.
  void window_destroyed(const std::string& label);

 protected:
  AppCore(AppBuilder builder, context::AppContext context, LaunchOptions options, EventDelivery deliver);

  // Registers a window under its label before it is built, so that its first requests find it;
  // refused for an empty or taken label, and once the exit has begun on the main thread.
  std::expected<void, std::string> add_window(const std::string& label, std::shared_ptr<Window> window);
  // Takes back a window whose building failed (no exit, no events).
  void drop_window(const std::string& label);
  // At the end of the loop: every window, taken out of the registry without events.
  std::vector<std::shared_ptr<Window>> take_windows();

  // What only the backend knows how to reach: the OS services that differ between backends.
  struct BackendServices {
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<PowerApi> power;
    std::shared_ptr<AudioHost> audio;
  };
  // Each backend hands over its services once, from its constructor; the ones every backend
  // shares (child processes, the process table, file watching) and the window service the shell
  // gave the builder are added here, and the shortcut handler is attached.
  void install_services(PathService& paths, NotificationService& notifications, DeepLinkService& deep_link,
                        OpenerService& opener, DialogService& dialogs, AutostartService& autostart,
                        ClipboardService& clipboard, GlobalShortcutService& shortcuts, TrayService& tray,
                        BackendServices os);

  // Runs setup on the main thread. A failure is printed, marks the exit with kSetupFailedCode and
  // returns false; the backend then ends its loop. On success the Ready run event follows.
  bool run_setup(RunEventHook on_run_event);
  // Queued by exit(): the exit-requested and exit run events, then end_loop().
  void finish_exit();

  virtual void end_loop() = 0;
  // Called by emit() before the listeners run, with the payload's text that the pages get too.
  virtual void before_emit(const EventTarget&, std::string_view, const std::string& /*payload_json*/) {}
  virtual void before_restart() {}

  AppBuilder builder_;
  context::AppContext context_;
  LaunchOptions options_;
  EventBus bus_;
  StateRegistry states_;
  Services services_;
  std::unique_ptr<CommandChannel> channel_;

 private:
  class BuilderWindows;

  mutable std::mutex mutex_;
  std::unique_ptr<WindowService> window_service_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  bool exit_requested_ = false;  // exit() was called: later calls change nothing
  bool exiting_ = false;         // the exit has begun on the main thread: no new windows
  bool restart_ = false;
  int exit_code_ = 0;
  RunEventHook on_run_event_;
};

}  // namespace zorvi::platform
