#pragma once
// Opens URLs and files with the desktop's handlers through GIO; nothing goes through a shell.
#include "platform/services.h"

namespace zorvi::platform::desktop {

class DesktopOpener : public OpenerService {
 public:
  Status open_url(const std::string& url, const std::optional<std::string>& with) override;
  Status open_path(const std::string& path, const std::optional<std::string>& with) override;
  // Asks the file manager (org.freedesktop.FileManager1) to show the items; without one, opens
  // the first item's folder.
  Status reveal_item_in_dir(const std::vector<std::string>& paths) override;
};

}  // namespace zorvi::platform::desktop
