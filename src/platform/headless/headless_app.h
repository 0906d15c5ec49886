#pragma once
// The in-memory backend: windows are records, services record what they were asked, and the
// control protocol on standard input drives the whole application.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "context/app_context.h"
#include "platform/builder.h"
#include "platform/command_channel.h"
#include "platform/event_bus.h"
#include "platform/headless/headless_services.h"
#include "platform/headless/headless_window.h"
#include "platform/headless/output.h"
#include "platform/xdg_paths.h"

namespace zorvi::platform::headless {

class HeadlessApp : public App {
 public:
  HeadlessApp(AppBuilder builder, context::AppContext context, const LaunchOptions& options,
              std::FILE* out = stdout);
  ~HeadlessApp() override;

  Backend backend() const override { return Backend::Headless; }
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

  // Runs the loop on the calling thread: setup, then tasks until exit. With `read_stdin`, the
  // control protocol is served from standard input.
  int run(RunEventHook on_run_event, bool read_stdin);

  // One control-protocol request (a parsed line); replies go to the output. Main thread only.
  void handle_request(const Json& request);

  // Test access.
  CommandChannel& channel() { return *channel_; }
  Output& output() { return output_; }
  Script& script() { return script_; }
  HeadlessShortcuts& shortcuts() { return shortcuts_; }
  HeadlessTray& tray() { return tray_; }
  void set_monitor(Monitor monitor);
  Monitor monitor() const;
  void remove_window(const std::string& label);
  void window_event_hook(Window& window, const WindowEvent& event);
  void page_load(const std::string& label, const std::string& url, PageLoadPhase phase);
  // Runs queued main-thread tasks until none is left (tests drive the loop with it).
  void drain();

 private:
  void reply_error(const Json& id, const std::string& message);
  void handle_invoke(const Json& request);
  void handle_asset(const Json& request);
  void handle_script(const Json& request);
  Json windows_json() const;
  void finish_exit();

  AppBuilder builder_;
  context::AppContext context_;
  LaunchOptions options_;
  Output output_;
  Script script_;
  EventBus bus_;
  StateRegistry states_;

  XdgPathService paths_;
  HeadlessNotifications notifications_;
  HeadlessDeepLink deep_link_;
  HeadlessOpener opener_;
  HeadlessDialogs dialogs_;
  HeadlessAutostart autostart_;
  HeadlessClipboard clipboard_;
  HeadlessShortcuts shortcuts_;
  HeadlessTray tray_;
  Services services_;
  std::unique_ptr<CommandChannel> channel_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  Monitor monitor_;
  RunEventHook on_run_event_;
};

}  // namespace zorvi::platform::headless
