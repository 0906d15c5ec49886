#pragma once
// Notifications through the desktop's notification server (libnotify).
#include <mutex>
#include <string>

#include "platform/services.h"

namespace zorvi::platform::desktop {

class DesktopNotifications : public NotificationService {
 public:
  explicit DesktopNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~DesktopNotifications() override;
  // Waits for the notification server's answer; call it off the main thread where that matters.
  Status show(const Notification& notification) override;

 private:
  std::string app_name_;
  std::mutex mutex_;
  bool initialised_ = false;
};

}  // namespace zorvi::platform::desktop
