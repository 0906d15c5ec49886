#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include "base/async.h"
#include "base/log.h"

namespace zorvi::shell {

namespace {

constexpr std::string_view kLogTarget = "zorvi_desktop_app::dispatch";

// A handler that throws still answers its call once, and nothing escapes into the channel.
void run_handler(CommandHandler handler, platform::App& app, platform::CommandRequest& request) {
  try {
    handler(app, request);
  } catch (const std::exception& error) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed: ", error.what());
    if (!request.reply.answered()) request.reply.reject(std::string_view(error.what()));
  } catch (...) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed");
    if (!request.reply.answered()) request.reply.reject(std::string_view("the command failed"));
  }
}

}  // namespace

bool dispatch_command(platform::App& app, platform::CommandRequest& request) {
  const CommandEntry* entry = find_command(request.name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Async) {
    spawn_command_task(app, entry->handler, std::move(request));
    return true;
  }
  // Released (and, if the handler forgot, answered) before the channel sees it again.
  platform::CommandRequest call = std::move(request);
  run_handler(entry->handler, app, call);
  return true;
}

void spawn_command_task(platform::App& app, CommandHandler handler, platform::CommandRequest request) {
  platform::AppHandle keep = app.handle();
  base::Runtime::global().spawn([keep = std::move(keep), handler, request = std::move(request)]() mutable {
    run_handler(handler, *keep, request);
  });
}

}  // namespace zorvi::shell
