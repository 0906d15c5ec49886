#pragma once
// The in-memory backend: windows are records, services record what they were asked, and the
// control protocol on standard input drives the whole application.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "context/app_context.h"
#include "platform/app_core.h"
#include "platform/builder.h"
#include "platform/command_channel.h"
#include "platform/headless/headless_services.h"
#include "platform/headless/headless_window.h"
#include "platform/headless/output.h"
#include "platform/xdg_paths.h"

namespace zorvi::platform::headless {

class ControlProtocol;

// The one screen a headless run starts with.
Monitor default_headless_monitor();

class HeadlessApp : public AppCore {
 public:
  HeadlessApp(AppBuilder builder, context::AppContext context, const LaunchOptions& options,
              std::FILE* out = stdout);
  ~HeadlessApp() override;

  Backend backend() const override { return Backend::Headless; }
  bool run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec window_spec) override;

  // Runs the loop on the calling thread: setup, then tasks until exit. With `read_stdin`, the
  // control protocol is served from standard input.
  int run(RunEventHook on_run_event, bool read_stdin);

  // One control-protocol request (a parsed line); replies go to the output. Main thread only.
  void handle_request(OrderedJson request, std::vector<std::string> repeated_keys = {});

  // Test access.
  Output& output() { return output_; }
  Script& script() { return script_; }
  HeadlessShortcuts& shortcuts() { return shortcuts_; }
  HeadlessTray& tray() { return tray_; }
  void set_monitor(Monitor monitor);
  Monitor monitor() const;
  // A window's end as the windowing system reports it.
  void remove_window(const std::string& label);
  void window_event_hook(Window& window, const WindowEvent& event);
  using AppCore::page_load;
  void page_load(const std::string& label, const std::string& url, PageLoadPhase phase);
  // Runs queued main-thread tasks until none is left (tests drive the loop with it).
  void drain();
  // Runs main-thread tasks as they come until `done` holds, checked after each, or `limit` passes.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  const SecondInstanceHook& second_instance_hook() const { return builder_.on_second_instance; }
  // Every window as the control protocol lists it.
  std::vector<std::shared_ptr<HeadlessWindow>> headless_windows() const;

 private:
  void end_loop() override;
  void before_emit(const EventTarget& target, std::string_view name, const std::string& payload_json) override;
  void before_restart() override;

  Output output_;
  Script script_;

  XdgPathService paths_;
  HeadlessNotifications notifications_;
  HeadlessDeepLink deep_link_;
  HeadlessOpener opener_;
  HeadlessDialogs dialogs_;
  HeadlessAutostart autostart_;
  HeadlessClipboard clipboard_;
  HeadlessShortcuts shortcuts_;
  HeadlessTray tray_;
  std::unique_ptr<ControlProtocol> protocol_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  std::thread::id main_thread_;
  Monitor monitor_;
};

}  // namespace zorvi::platform::headless
