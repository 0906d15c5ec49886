#pragma once
// A picture of a rectangle of the main page: the view is captured on the main thread, the
// rectangle is cut out on the blocking pool, and the command waits for the outcome without
// holding a thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable.h"
#include "base/oneshot.h"
#include "frontdata/view_rect.h"
#include "platform/app.h"
#include "platform/command.h"

namespace zorvi::frontdata {

inline constexpr std::string_view kSnapshotMainWindowOnly = "view snapshots can only be taken in the main window";
inline constexpr std::string_view kSnapshotInvalidArea = "snapshot area is not valid";
inline constexpr std::string_view kSnapshotUnreachable = "snapshot could not reach the webview: {}";
inline constexpr std::string_view kSnapshotWebviewUnavailable = "webview is not available: {}";
inline constexpr std::string_view kSnapshotNotStarted = "snapshot could not start: {}";
inline constexpr std::string_view kSnapshotFailed = "snapshot failed: {}";
inline constexpr std::string_view kSnapshotUnreadable = "snapshot could not be read: {}";
inline constexpr std::string_view kSnapshotTooLarge = "snapshot is too large";
inline constexpr std::string_view kSnapshotTimedOut = "snapshot timed out";
inline constexpr std::string_view kSnapshotAbandoned = "snapshot was abandoned";

inline constexpr std::size_t kSnapshotMaxCapture = 64u << 20;
inline constexpr std::chrono::seconds kSnapshotWait{15};

// What a capture hands back: the view's image with its geometry, or the message to fail with.
using CaptureOutcome = std::expected<platform::SnapshotImage, std::string>;

// The sending end of one snapshot's channel, shared by whoever may answer: the first delivery
// is sent, later ones find the slot empty. When the last holder lets go without delivering, the
// waiting command sees the channel closed.
class SnapshotReplySlot {
 public:
  explicit SnapshotReplySlot(base::OneShotSender<CaptureOutcome> sender) : sender_(std::move(sender)) {}
  // False when something was delivered before (or the command stopped waiting).
  bool deliver(CaptureOutcome outcome);

 private:
  std::mutex mutex_;
  std::optional<base::OneShotSender<CaptureOutcome>> sender_;
};

// The outcome a finished capture delivers: the engine's failure in the system's words, or the
// image when it is not too large to take.
CaptureOutcome read_capture(std::expected<platform::SnapshotImage, platform::SnapshotError> captured);

// Starts the capture of the window's view on the main thread; `slot` goes with it.
std::expected<void, std::string> capture_webview_preview(platform::App& app, std::string_view window_label,
                                                         std::shared_ptr<SnapshotReplySlot> slot);

// Waits at most `wait` for the capture on `receiver`, then cuts `rect` out of it on the blocking
// pool: the PNG, or the message the command fails with.
base::Awaitable<std::expected<platform::Bytes, std::string>> await_snapshot(base::OneShotReceiver<CaptureOutcome> receiver,
                                                                           ViewRect rect, std::chrono::nanoseconds wait);

// The PNG of `rect` from the page of the calling window, or the message the command fails with.
base::Awaitable<std::expected<platform::Bytes, std::string>> take_view_snapshot(
    platform::App& app, std::string window_label, ViewRect rect, std::chrono::nanoseconds wait = kSnapshotWait);

}  // namespace zorvi::frontdata
