/*
 * Reads and writes text on the desktop clipboard. Both operations hand a lambda to call_on_main
 * with the queue and wait for its result, along with an error to return when the loop has ended.
 */
#include "platform/desktop/gtk_clipboard.h"

#include <gtk/gtk.h>

#include "platform/desktop/gobject_ptr.h"

namespace zorvi::platform::desktop {

namespace {
constexpr std::string_view kLoopEnded = "the clipboard is no longer available";
}

Status DesktopClipboard::write_text(const std::string& text) {
  return call_on_main<Status>(
      queue_,
      [&]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected("the clipboard is not available");
        // The length is passed explicitly and GTK keeps its own copy, so text need not outlive the
        // call.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
      },
      std::unexpected(std::string(kLoopEnded)));
}

std::expected<std::string, std::string> DesktopClipboard::read_text() {
  return call_on_main<std::expected<std::string, std::string>>(
      queue_,
      []() -> std::expected<std::string, std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected("the clipboard is not available");
        // GTK runs the main loop while it waits for the clipboard's owner, so other events may be
        // handled before this returns. A clipboard without text reads as an empty string, not as
        // an error.
        GCharPtr text(gtk_clipboard_wait_for_text(clipboard));
        return text ? std::string(text.get()) : std::string();
      },
      std::unexpected(std::string(kLoopEnded)));
}

}  // namespace zorvi::platform::desktop
