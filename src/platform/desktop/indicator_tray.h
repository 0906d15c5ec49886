#pragma once
// Tray icons as StatusNotifier items (libayatana-appindicator), with GTK menus.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/main_thread_queue.h"
#include "platform/services.h"

namespace zorvi::platform::desktop {

class IndicatorTrayIcon;

class DesktopTray : public TrayService {
 public:
  // Icon images are written as PNG files under `icon_folder`, where the tray host reads them.
  DesktopTray(MainThreadQueue& queue, std::function<std::filesystem::path()> icon_folder)
      : queue_(queue), icon_folder_(std::move(icon_folder)) {}
  ~DesktopTray() override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) override;
  std::shared_ptr<TrayIcon> get(const std::string& id) const override;
  // Removes every icon; main thread, when the loop has ended.
  void clear();

 private:
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_on_main(TrayOptions options);
  MainThreadQueue& queue_;
  std::function<std::filesystem::path()> icon_folder_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<IndicatorTrayIcon>> icons_;
};

}  // namespace zorvi::platform::desktop
