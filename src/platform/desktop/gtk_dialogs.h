#pragma once
// Native dialogs: message boxes and confirmations (GtkMessageDialog) and the portal-aware file
// choosers (GtkFileChooserNative). Callable from any thread; answers arrive on the main thread.
#include <functional>

#include "platform/desktop/main_thread_queue.h"
#include "platform/services.h"

typedef struct _GtkWindow GtkWindow;

namespace zorvi::platform::desktop {

class DesktopDialogs : public DialogService {
 public:
  // `parent` names the window a dialog belongs to when one is shown (main thread); may give null.
  DesktopDialogs(MainThreadQueue& queue, std::function<GtkWindow*()> parent)
      : queue_(queue), parent_(std::move(parent)) {}
  // Shows the box and returns at once.
  Status message(const std::string& title, const std::string& text, MessageKind kind) override;
  void confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_save_path(const std::string& title, const std::string& suggested_name,
                      std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  void on_main(std::function<void()> task);
  MainThreadQueue& queue_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace zorvi::platform::desktop
