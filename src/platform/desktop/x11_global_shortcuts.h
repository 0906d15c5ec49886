#pragma once
// System-wide shortcuts as passive key grabs on the X11 root window.
#include <mutex>
#include <vector>

#include "platform/desktop/main_thread_queue.h"
#include "platform/services.h"

namespace zorvi::platform::desktop {

class DesktopShortcuts : public GlobalShortcutService {
 public:
  explicit DesktopShortcuts(MainThreadQueue& queue) : queue_(queue) {}
  ~DesktopShortcuts() override;

  // Starts and stops watching key events; main thread, while the display is open.
  void attach();
  void detach();

  Status register_shortcut(const ShortcutKey& key) override;
  Status unregister_shortcut(const ShortcutKey& key) override;
  bool is_registered(const ShortcutKey& key) const override;
  void set_handler(ShortcutHandler handler) override;

  // One raw X event, before GTK sees it; true when it was ours and must go no further.
  bool handle_x_event(void* xevent);

 private:
  struct Grab {
    ShortcutKey key;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    bool down = false;  // auto-repeat sends presses while held; only the first counts
  };
  Status grab(const ShortcutKey& key);
  Status ungrab(const ShortcutKey& key);

  MainThreadQueue& queue_;
  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;
  ShortcutHandler handler_;
  bool attached_ = false;
  int xinput_opcode_ = -1;
};

}  // namespace zorvi::platform::desktop
