#pragma once
// The running application as the shell sees it: main thread, windows, events, states, services.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/services.h"
#include "platform/state_registry.h"
#include "platform/window.h"

namespace zorvi::context {
struct AppContext;
}

namespace zorvi::platform {

struct EventTarget {
  std::optional<std::string> label;  // nothing: every window
  static EventTarget all() { return {}; }
  static EventTarget to(std::string l) { return {std::move(l)}; }
};

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(const OrderedJson& payload)>;

class AudioHost;
class ChildProcessRunner;
class CredentialStore;
class FileWatchService;
class PowerApi;
class ProcessTable;

// Every service of the platform, as the backend that runs the application provides it; the only
// way subsystems reach one. Filled once, when the application is built.
struct Services {
  // Shell services, owned by the backend for the application's life.
  PathService* paths = nullptr;
  NotificationService* notifications = nullptr;
  DeepLinkService* deep_link = nullptr;
  OpenerService* opener = nullptr;
  DialogService* dialogs = nullptr;
  AutostartService* autostart = nullptr;
  ClipboardService* clipboard = nullptr;
  GlobalShortcutService* shortcuts = nullptr;
  TrayService* tray = nullptr;
  // What the shell gives the platform at set-up; null when it gave nothing.
  WindowService* windows = nullptr;
  // OS services, shared: the subsystems' states keep them.
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<PowerApi> power;
  std::shared_ptr<AudioHost> audio;
  std::shared_ptr<FileWatchService> file_watch;
  std::shared_ptr<ChildProcessRunner> child_processes;
  std::shared_ptr<ProcessTable> processes;
};

// Which implementation of the platform the application runs on.
enum class Backend { Headless, Desktop };

class App;
// Cheap copies that other threads and callbacks may keep.
using AppHandle = std::shared_ptr<App>;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  AppHandle handle() { return shared_from_this(); }

  virtual const context::AppContext& context() const = 0;
  virtual Backend backend() const = 0;

  // Queues `task` for the main thread; false when the event loop has ended.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec window_spec) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // Delivers an event to the pages' listeners (and native listeners) of the target; the name is
  // not checked here.
  virtual void emit(const EventTarget& target, std::string_view name, const OrderedJson& payload) = 0;
  // A native listener for events the application sends or the services announce.
  virtual ListenerId listen(std::string name, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  virtual StateRegistry& state() = 0;
  virtual const Services& services() const = 0;

  // The names of the shell services in the order they were registered.
  virtual std::vector<std::string> registered_services() const = 0;

  // Asks the event loop to end: exit requested, then exit, then the process ends with `code`.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace zorvi::platform
