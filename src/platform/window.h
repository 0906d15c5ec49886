#pragma once
// Windows and their webviews, addressed by label.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/json.h"

namespace zorvi::platform {

using Status = std::expected<void, std::string>;

class Window;

// Decides whether a page may open a new window; the shell denies every one and routes the URL.
enum class NewWindowDecision { Allow, Deny };
using NewWindowHandler = std::function<NewWindowDecision(const std::string& url)>;

// Everything a window is created with. Pages are paths inside the embedded front end
// ("index.html", "/launcher.html?x") or absolute URLs.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  NewWindowHandler on_new_window;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused: gained (true) or lost (false)
  // For CloseRequested: set by a handler to keep the window open.
  std::shared_ptr<bool> close_prevented = std::make_shared<bool>(false);
  void prevent_close() const { *close_prevented = true; }
};

enum class PageLoadPhase { Started, Finished };

struct PageLoadEvent {
  std::string url;
  PageLoadPhase phase;
};

// A permission a page asks for (microphone, camera, notifications ...).
struct PermissionRequest {
  std::string kind;    // "microphone", "camera", "geolocation", "notifications", "other"
  std::string origin;  // scheme://host[:port] of the requesting page
  // The page holds, or held since it loaded, a frame of another origin. The engine does not say
  // which frame asks, so the request may be that frame's.
  bool other_origin_frames = false;
};
enum class PermissionDecision { Default, Allow, Deny };
using PermissionHandler = std::function<PermissionDecision(const PermissionRequest&)>;

// A picture of a whole webview, with what maps page pixels onto its pixels.
struct SnapshotImage {
  std::vector<std::uint8_t> png;
  double scale = 0;         // device pixels per logical pixel; 0 when the engine does not say
  double zoom = 0;          // the page's zoom factor; 0 when the engine does not say
  double bounds_width = 0;  // the view's width in device pixels; 0 when the engine does not say
};

// Where a capture failed: the view was gone, the engine refused to start, the capture itself
// failed, or its image could not be read out.
enum class SnapshotFailure { Unavailable, NotStarted, Failed, Unreadable };
struct SnapshotError {
  SnapshotFailure where = SnapshotFailure::Failed;
  std::string message;
};
// Answered at most once, on the main thread; dropped unanswered when the engine lets go of it.
using SnapshotCallback = std::function<void(std::expected<SnapshotImage, SnapshotError>)>;

// The platform webview of a window, as the with-webview hook hands it out.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  virtual void set_permission_handler(PermissionHandler handler) = 0;
  virtual Status eval_script(const std::string& script) = 0;
  // Captures what the view shows. Main thread.
  virtual void capture_snapshot(SnapshotCallback done) {
    done(std::unexpected(SnapshotError{SnapshotFailure::Unavailable, "this webview cannot be captured"}));
  }
};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  virtual std::vector<std::string> webview_labels() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Status set_physical_position(PhysicalPosition position) = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  virtual Status navigate(const std::string& url) = 0;
  // Asks to close: handlers of CloseRequested may keep the window.
  virtual Status close() = 0;
  // Closes without asking.
  virtual Status destroy() = 0;

  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<bool, std::string> is_focused() const = 0;
  virtual std::expected<bool, std::string> is_minimized() const = 0;
  virtual std::expected<bool, std::string> is_always_on_top() const = 0;
  virtual std::expected<bool, std::string> is_fullscreen() const = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() const = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size() const = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position() const = 0;
  virtual std::expected<double, std::string> scale_factor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;
  virtual std::expected<std::vector<Monitor>, std::string> available_monitors() const = 0;
  virtual std::expected<std::string, std::string> url() const = 0;
  virtual std::string title() const = 0;

  // Runs `fn` with the platform webview on the main thread.
  virtual Status with_webview(std::function<void(Webview&)> fn) = 0;

  // Handlers for this window's events, called on the main thread before the application-wide hook.
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

}  // namespace zorvi::platform
