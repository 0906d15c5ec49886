#pragma once
// The desktop clipboard (the CLIPBOARD selection), used on the main thread.
#include "platform/desktop/main_thread_queue.h"
#include "platform/services.h"

namespace zorvi::platform::desktop {

class DesktopClipboard : public ClipboardService {
 public:
  explicit DesktopClipboard(MainThreadQueue& queue) : queue_(queue) {}
  Status write_text(const std::string& text) override;
  std::expected<std::string, std::string> read_text() override;

 private:
  MainThreadQueue& queue_;
};

}  // namespace zorvi::platform::desktop
