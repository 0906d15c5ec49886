// The launcher's five commands; each answers inside the dispatcher.
#include "platform/arguments.h"
#include "shell/module.h"
#include "platform/events.h"
#include "shell/focus.h"
#include "shell/launcher_hotkey.h"
#include "shell/launcher_window.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(launcher_submit) {
  ZORVI_TRY_READ(request, prompt, platform::read_argument<std::string>(request, "prompt"));
  ZORVI_TRY_READ(request, context, platform::read_optional_argument(request, "context"));
  // Both arguments are read before anything visible happens. The launcher is hidden first, then
  // the main window is raised, and the prompt is sent to it last.
  shell::hide_launcher(app);
  shell::focus_main_window(app);
  platform::Json payload = platform::Json::object();
  payload["prompt"] = std::move(prompt);
  // A missing context is sent as an explicit null, so the payload has both keys either way.
  payload["context"] = context ? platform::Json(std::move(*context)) : platform::Json(nullptr);
  (void)platform::emit_event_to(app, "main", shell::kLauncherPromptEvent, payload);
  request.reply.resolve(nullptr);
}

ZORVI_SYNC_COMMAND(launcher_hide) {
  shell::hide_launcher(app);
  request.reply.resolve(nullptr);
}

ZORVI_SYNC_COMMAND(launcher_shortcut_get) {
  (void)app;
  // An empty string here means the launcher has no shortcut.
  request.reply.resolve(shell::current_launcher_shortcut());
}

ZORVI_SYNC_COMMAND(launcher_shortcut_set) {
  ZORVI_TRY_READ(request, accelerator, platform::read_argument<std::string>(request, "accelerator"));
  // Passes on the outcome of the change, including the error text when the shortcut was refused or
  // could not be saved.
  request.reply.answer(shell::change_launcher_shortcut(app, accelerator));
}

ZORVI_SYNC_COMMAND(launcher_shortcut_default) {
  (void)app;
  // Reports the built-in default whatever is current, and changes nothing.
  request.reply.resolve(std::string(shell::kDefaultLauncherShortcut));
}

}  // namespace zorvi::commands
