// The dialog service: messages, questions, the folder picker and the save dialog. Picks are
// admitted to the file-system commands from then on.
#include <filesystem>
#include <memory>

#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDialogs = "dialogs are not available";

// On null the call has already been answered, so the caller must just return and not reply again.
DialogService* dialogs(BuiltinCall& call) {
  auto* d = call.app.services().dialogs;
  if (!d) call.reply().reject(kNoDialogs);
  return d;
}

// The answer comes later, from the dialog's callback.
std::shared_ptr<ReplyHandle> later(BuiltinCall& call) { return std::make_shared<ReplyHandle>(std::move(call.reply())); }

void message(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, text, std::string, "message");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, title, std::string, "title");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, kind, std::string, "kind");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, buttons, std::string, "buttons");
  // Fetched after the arguments are read, so a wrongly typed argument is reported first.
  auto* d = dialogs(call);
  if (!d) return;
  // With two buttons the message asks, and answers with the user's choice.
  if (buttons == "OkCancel" || buttons == "YesNo") {
    // later() moves the reply out of the call, so it must follow each step that may still reject
    // through call.reply().
    auto reply = later(call);
    d->confirm(title.value_or(""), text, [reply](bool yes) { reply->resolve(yes); });
    return;
  }
  // An empty optional compares unequal to both texts, so a missing or unknown kind shows as Info.
  auto k = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
  answer_status(call.reply(), d->message(title.value_or(""), text, k));
}

void open(BuiltinCall& call) {
  ZORVI_BUILTIN_OPTIONAL_ARG(call, title, std::string, "title");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, recursive, bool, "recursive");
  auto* d = dialogs(call);
  if (!d) return;
  auto reply = later(call);
  // Refers to the scope itself, not to the call, which may be gone when the callback runs. The
  // scope's owner must therefore outlive the open dialog.
  auto& picked = call.picked;
  bool deep = recursive.value_or(false);
  d->pick_folder(title.value_or(""), [reply, &picked, deep](std::optional<fs::path> folder) {
    // No folder chosen is a normal outcome, answered with null instead of a failure.
    if (!folder) return reply->resolve(nullptr);
    // Admitted before the reply, so the page's next file-system call already finds the folder in
    // scope.
    picked.allow_directory(folder->string(), deep);
    reply->resolve(folder->string());
  });
}

void save(BuiltinCall& call) {
  ZORVI_BUILTIN_OPTIONAL_ARG(call, title, std::string, "title");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, default_path, std::string, "defaultPath");
  auto* d = dialogs(call);
  if (!d) return;
  auto reply = later(call);
  auto& picked = call.picked;
  // Only the last component is suggested: "/home/a/report.txt" gives "report.txt", and a path
  // ending in a slash gives an empty name.
  std::string suggested = fs::path(default_path.value_or("")).filename().string();
  d->pick_save_path(title.value_or(""), suggested, [reply, &picked](std::optional<fs::path> file) {
    if (!file) return reply->resolve(nullptr);
    // Admits just the chosen file, not its folder, and again before the page learns the path.
    picked.allow_file(file->string());
    reply->resolve(file->string());
  });
}

constexpr BuiltinEntry kCommands[] = {
    {"message", message},
    {"open", open},
    {"save", save},
};

}  // namespace

BuiltinService dialog_service() { return {"dialog", kCommands}; }

}  // namespace zorvi::platform
