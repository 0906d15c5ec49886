/*
 * Holds the window registry, the exit state and the service table that the backends share, and
 * passes events on to the bus. run_setup stores the run-event hook, runs the builder's setup and
 * reports Ready; later exit records the request and queues finish_exit, which sends the last run
 * events and calls end_loop. mutex_ guards the windows and the exit fields, and it is released
 * before hooks, bus calls and virtual calls, so those may call back into this class.
 */
#include "platform/app_core.h"

#include <iostream>

#include "base/async.h"
#include "base/strcat.h"
#include "platform/child_process.h"
#include "platform/file_watcher.h"
#include "platform/linux/child_process.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/linux/process_table.h"
#include "platform/process_table.h"

namespace zorvi::platform {

// Members initialise in declaration order, so builder_ and bus_ exist before channel_ uses them.
// The dispatch is read from builder_ because the parameter has already been moved from.
AppCore::AppCore(AppBuilder builder, context::AppContext context, LaunchOptions options, EventDelivery deliver)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      bus_(std::move(deliver)),
      channel_(std::make_unique<CommandChannel>(*this, bus_, builder_.dispatch)) {}

AppCore::~AppCore() = default;

// The shell's focus hook as the window service.
class AppCore::BuilderWindows final : public WindowService {
 public:
  BuilderWindows(App& app, FocusHook focus) : app_(app), focus_(std::move(focus)) {}
  void focus_main_window() override { focus_(app_); }

 private:
  // A plain reference is enough, since the AppCore it refers to owns this object through
  // window_service_.
  App& app_;
  FocusHook focus_;
};

void AppCore::install_services(PathService& paths, NotificationService& notifications, DeepLinkService& deep_link,
                               OpenerService& opener, DialogService& dialogs, AutostartService& autostart,
                               ClipboardService& clipboard, GlobalShortcutService& shortcuts, TrayService& tray,
                               BackendServices os) {
  // The windows field is left out here and so starts as null; it is set below only when the
  // builder has a focus hook, with window_service_ keeping the ownership.
  services_ = Services{
      .paths = &paths,
      .notifications = &notifications,
      .deep_link = &deep_link,
      .opener = &opener,
      .dialogs = &dialogs,
      .autostart = &autostart,
      .clipboard = &clipboard,
      .shortcuts = &shortcuts,
      .tray = &tray,
      .credentials = std::move(os.credentials),
      .power = std::move(os.power),
      .audio = std::move(os.audio),
      .file_watch = linux_os::make_inotify_watch_service(base::Runtime::global().io_context()),
      .child_processes = linux_os::make_child_process_runner(),
      .processes = linux_os::make_process_table(),
  };
  if (builder_.focus_main_window) {
    window_service_ = std::make_unique<BuilderWindows>(*this, builder_.focus_main_window);
    services_.windows = window_service_.get();
  }
  if (builder_.on_shortcut && services_.shortcuts) services_.shortcuts->set_handler(builder_.on_shortcut);
}

std::shared_ptr<Window> AppCore::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot in label order. The shared pointers keep each window alive for the caller
// even if it leaves the registry meanwhile.
std::vector<std::shared_ptr<Window>> AppCore::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(windows_.size());
  for (const auto& [_, w] : windows_) out.push_back(w);
  return out;
}

std::expected<void, std::string> AppCore::add_window(const std::string& label, std::shared_ptr<Window> window) {
  if (label.empty()) return std::unexpected(std::string(kWindowNeedsLabel));
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion, so no window can slip in after take_windows has
  // emptied the registry.
  if (exiting_) return std::unexpected(std::string(kLoopEnded));
  if (windows_.contains(label)) return std::unexpected(base::fmt(kWindowExists, label));
  windows_.emplace(label, std::move(window));
  return {};
}

void AppCore::drop_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::vector<std::shared_ptr<Window>> AppCore::take_windows() {
  std::map<std::string, std::shared_ptr<Window>, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    // With both flags set, a later exit() returns early and add_window refuses.
    exit_requested_ = exiting_ = true;
    // The swap leaves the registry empty, so a window_destroyed that arrives afterwards erases
    // nothing and returns at once.
    taken.swap(windows_);
  }
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [_, w] : taken) out.push_back(std::move(w));
  return out;
}

void AppCore::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return;
    // Decided under the lock but acted on after it: exit() locks mutex_ again, and a std::mutex is
    // not recursive. With two windows open, destroying the first gives false and destroying the
    // second gives true.
    last = windows_.empty() && !exit_requested_;
  }
  bus_.forget_page(label);
  if (last) exit(0);
}

void AppCore::emit(const EventTarget& target, std::string_view name, const OrderedJson& payload) {
  // Serialised once for the whole emit: the record of it and every page share the text.
  auto text = serialize_event_payload(payload);
  // Has to come before the bus call, which moves the text away.
  before_emit(target, name, *text);
  bus_.emit(target, name, payload, std::move(text));
}

ListenerId AppCore::listen(std::string name, EventHandler handler) {
  return bus_.listen_native(std::move(name), std::move(handler));
}

void AppCore::unlisten(ListenerId id) { bus_.unlisten_native(id); }

std::vector<std::string> AppCore::registered_services() const {
  std::vector<std::string> names;
  for (const auto& s : builder_.services) names.push_back(s.name);
  return names;
}

void AppCore::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    // exiting_ stays false for now, so windows can still be added until the queued finish_exit
    // runs.
    exit_requested_ = true;
    exit_code_ = code;
  }
  run_on_main_thread([this] { finish_exit(); });
}

void AppCore::restart() {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    // exit_requested_ is deliberately left alone here; if it were set, the exit(0) below would
    // return early and never queue the end.
    restart_ = true;
  }
  before_restart();
  exit(0);
}

int AppCore::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool AppCore::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

void AppCore::window_event(Window& window, const WindowEvent& event) {
  if (builder_.on_window_event) builder_.on_window_event(*this, window, event);
}

void AppCore::page_load(const std::string& label, const PageLoadEvent& event) {
  if (event.phase == PageLoadPhase::Started) bus_.forget_page(label);
  if (builder_.on_page_load) builder_.on_page_load(*this, label, event);
}

bool AppCore::run_setup(RunEventHook on_run_event) {
  // Stored before setup runs, so the hook is in place for an exit that setup itself asks for.
  on_run_event_ = std::move(on_run_event);
  if (builder_.setup) {
    auto ok = builder_.setup(*this);
    if (!ok) {
      std::cerr << kSetupFailed << ok.error() << std::endl;
      std::lock_guard lock(mutex_);
      // Both flags are set so that a later exit(0) cannot replace the code 101, and no new window
      // is accepted.
      exit_requested_ = exiting_ = true;
      exit_code_ = kSetupFailedCode;
      return false;
    }
  }
  if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
  return true;
}

void AppCore::finish_exit() {
  {
    std::lock_guard lock(mutex_);
    // Set before the hooks run, so a window they try to add is refused.
    exiting_ = true;
  }
  if (on_run_event_) {
    on_run_event_(*this, RunEvent::ExitRequested);
    on_run_event_(*this, RunEvent::Exit);
  }
  end_loop();
}

}  // namespace zorvi::platform
