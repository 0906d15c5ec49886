#pragma once
// The dialog service's answers as awaitables: the dialog opens on the main thread and the
// awaiting coroutine holds no thread until the user answers.
#include <expected>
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

// The save dialog with a cancel told apart from no answer at all: the path or none (the user
// dismissed it); DialogUnanswered when no answer can come (no dialog service, the event loop has
// ended, or the service dropped the request).
struct DialogUnanswered {};
base::Awaitable<std::expected<std::optional<std::filesystem::path>, DialogUnanswered>> ask_save_path(
    App& app, std::string title, std::string suggested_name);

}  // namespace zorvi::platform
