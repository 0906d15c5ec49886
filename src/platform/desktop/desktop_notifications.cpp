/*
 * Shows notifications through libnotify, starting the library at the first one and shutting it
 * down in the destructor; one mutex covers both, so calls to show run one after another.
 */
#include "platform/desktop/desktop_notifications.h"

#include <libnotify/notify.h>

#include "platform/desktop/gobject_ptr.h"

namespace zorvi::platform::desktop {

DesktopNotifications::~DesktopNotifications() {
  std::lock_guard lock(mutex_);
  if (initialised_) notify_uninit();
}

Status DesktopNotifications::show(const Notification& n) {
  std::lock_guard lock(mutex_);
  if (!initialised_) {
    if (!notify_init(app_name_.c_str())) return std::unexpected("the notification service could not be started");
    initialised_ = true;
  }
  auto note = GObjectPtr<NotifyNotification>::adopt(notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr));
  if (!note) return std::unexpected("the notification could not be created");
  GError* raw = nullptr;
  if (!notify_notification_show(note.get(), &raw)) {
    // Takes over the GError so that it is freed on return; the fallback text covers a failure that
    // sets no error.
    GErrorPtr error(raw);
    return std::unexpected(std::string("the notification could not be shown: ") +
                           (error ? error->message : "no notification server answered"));
  }
  return {};
}

}  // namespace zorvi::platform::desktop
