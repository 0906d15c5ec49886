#pragma once
// The dialog service's answers as awaitables: the dialog opens on the main thread and the
// awaiting coroutine holds no thread until the user answers.
#include <filesystem>
#include <optional>
#include <string>

#include "base/awaitable.h"
#include "platform/app.h"

namespace zorvi::platform {

// Nothing when there is no dialog service, the event loop has ended, or the user cancelled.
base::Awaitable<std::optional<std::filesystem::path>> pick_folder(App& app, std::string title);
base::Awaitable<std::optional<std::filesystem::path>> pick_save_path(App& app, std::string title,
                                                                     std::string suggested_name);
// False as well when the dialog cannot be shown.
base::Awaitable<bool> confirm(App& app, std::string title, std::string text);

}  // namespace zorvi::platform
