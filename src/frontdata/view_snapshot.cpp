#include "frontdata/view_snapshot.h"

#include "base/co.h"
#include "base/strcat.h"
#include "frontdata/module.h"
#include "frontdata/snapshot_crop.h"
#include "platform/arguments.h"

namespace zorvi::frontdata {

namespace {

std::string_view failure_text(platform::SnapshotFailure where) {
  switch (where) {
    case platform::SnapshotFailure::Unavailable: return kSnapshotWebviewUnavailable;
    case platform::SnapshotFailure::NotStarted: return kSnapshotNotStarted;
    case platform::SnapshotFailure::Failed: return kSnapshotFailed;
    case platform::SnapshotFailure::Unreadable: return kSnapshotUnreadable;
  }
  return kSnapshotFailed;
}

// Waits for the capture, then crops it on the blocking pool.
base::Awaitable<std::expected<platform::Bytes, std::string>> receive_and_crop(base::OneShotReceiver<CaptureOutcome> receiver,
                                                                             ViewRect rect) {
  auto received = co_await receiver.async_receive();
  if (!received) co_return std::unexpected(std::string(kSnapshotAbandoned));
  CaptureOutcome& capture = *received;
  if (!capture) co_return std::unexpected(std::move(capture.error()));
  if (capture->png.empty()) co_return std::unexpected(std::string(kSnapshotEmpty));
  auto crop = base::run_blocking([image = std::move(*capture), rect] {
    return crop_snapshot(image.png, rect, CaptureGeometry{image.scale, image.zoom, image.bounds_width});
  });
  co_return co_await std::move(crop);
}

}  // namespace

bool SnapshotReplySlot::deliver(CaptureOutcome outcome) {
  std::optional<base::OneShotSender<CaptureOutcome>> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  return sender && sender->send(std::move(outcome));
}

CaptureOutcome read_capture(std::expected<platform::SnapshotImage, platform::SnapshotError> captured) {
  if (!captured) return std::unexpected(base::fmt(failure_text(captured.error().where), captured.error().message));
  if (captured->png.size() > kSnapshotMaxCapture) return std::unexpected(std::string(kSnapshotTooLarge));
  return std::move(*captured);
}

std::expected<void, std::string> capture_webview_preview(platform::App& app, std::string_view window_label,
                                                         std::shared_ptr<SnapshotReplySlot> slot) {
  auto window = app.get_window(window_label);
  if (!window) return std::unexpected(base::fmt(kSnapshotUnreachable, base::cat("no window labelled `", window_label, "`")));
  auto started = window->with_webview([slot = std::move(slot)](platform::Webview& webview) {
    webview.capture_snapshot([slot](std::expected<platform::SnapshotImage, platform::SnapshotError> captured) {
      slot->deliver(read_capture(std::move(captured)));
    });
  });
  if (!started) return std::unexpected(base::fmt(kSnapshotUnreachable, started.error()));
  return {};
}

base::Awaitable<std::expected<platform::Bytes, std::string>> await_snapshot(base::OneShotReceiver<CaptureOutcome> receiver,
                                                                           ViewRect rect, std::chrono::nanoseconds wait) {
  // A capture that arrives after the time ran out finds the receiver gone and is dropped.
  auto finish = receive_and_crop(std::move(receiver), rect);
  auto outcome = co_await base::with_timeout(std::move(finish), wait);
  if (!outcome) co_return std::unexpected(std::string(kSnapshotTimedOut));
  co_return std::move(*outcome);
}

base::Awaitable<std::expected<platform::Bytes, std::string>> take_view_snapshot(platform::App& app, std::string window_label,
                                                                               ViewRect rect, std::chrono::nanoseconds wait) {
  if (window_label != "main") co_return std::unexpected(std::string(kSnapshotMainWindowOnly));
  if (!rect.valid()) co_return std::unexpected(std::string(kSnapshotInvalidArea));
  auto [sender, receiver] = base::make_oneshot<CaptureOutcome>();
  // Only the capture holds the slot from here on, so that a capture dropped unanswered closes
  // the channel.
  auto started = capture_webview_preview(app, window_label, std::make_shared<SnapshotReplySlot>(std::move(sender)));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto snapshot = await_snapshot(std::move(receiver), rect, wait);
  co_return co_await std::move(snapshot);
}

}  // namespace zorvi::frontdata

namespace zorvi::commands {

ZORVI_ASYNC_COMMAND(capture_view_snapshot) {
  ZORVI_CO_TRY_READ(request, rect, platform::read_argument<frontdata::ViewRect>(request, "rect"));
  auto snapshot = frontdata::take_view_snapshot(app, request.caller.window_label, rect);
  auto png = co_await std::move(snapshot);
  if (png) {
    request.reply.resolve_bytes(std::move(*png));
  } else {
    request.reply.reject(png.error());
  }
}

}  // namespace zorvi::commands
