#pragma once
// The desktop backend running inside the test process, on its own GTK thread, on a private
// virtual desktop. Its pages talk back through the "report" command; tests run script in them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "platform/app.h"
#include "platform/services.h"
#include "platform/window.h"

namespace zorvi::desktop_testing {

class Backend {
 public:
  // Started on first use and kept for the rest of the test program.
  static Backend& get();
  static void stop();

  platform::App& app() { return *app_; }
  DesktopSession& session() { return *session_; }

  // Opens a window on the embedded front end and waits until its page has loaded.
  std::shared_ptr<platform::Window> open(platform::WindowSpec window_spec);
  // Runs `script` in the window's page; the script reports with __report(value).
  void run(const std::string& label, const std::string& script);
  // The first report from that window's page satisfying `match`.
  std::optional<platform::OrderedJson> report(const std::string& label, const std::function<bool(const platform::OrderedJson&)>& match,
                                              std::chrono::milliseconds timeout = kSoon);

  struct Recorded {
    std::vector<std::string> new_windows;                 // URLs handed to the new-window handler
    std::vector<platform::PermissionRequest> permissions;  // what the permission handler was asked
    std::vector<std::pair<std::string, platform::WindowEvent>> window_events;
    std::vector<std::pair<std::string, platform::PageLoadEvent>> page_loads;
    std::vector<std::pair<platform::ShortcutKey, platform::ShortcutState>> shortcuts;
    std::map<std::string, int> calls;  // application commands the dispatcher saw, by name
  };
  // Polls the records until `condition` holds for them.
  bool eventually(const std::function<bool(const Recorded&)>& condition, std::chrono::milliseconds timeout = kSoon);
  Recorded recorded();

  // Set by tests: what the permission handler answers.
  void answer_permissions(platform::PermissionDecision decision);

  struct State;

 private:
  Backend() = default;
  std::unique_ptr<DesktopSession> session_;
  // The loop's thread owns the application, so that it also ends there.
  platform::App* app_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace zorvi::desktop_testing
