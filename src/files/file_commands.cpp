#include "files/availability.h"
#include "shell/command_handlers.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(files::kNotAvailable); }
}  // namespace

void app_files_execute(App&, CommandRequest& request) { not_available(request); }
void app_file_grants_list(App&, CommandRequest& request) { not_available(request); }
void app_file_grant_pick(App&, CommandRequest& request) { not_available(request); }
void app_file_grant_revoke(App&, CommandRequest& request) { not_available(request); }
void app_file_grant_set_write(App&, CommandRequest& request) { not_available(request); }
void begin_file_export(App&, CommandRequest& request) { not_available(request); }
void append_file_export_chunk(App&, CommandRequest& request) { not_available(request); }
void finish_file_export(App&, CommandRequest& request) { not_available(request); }
void cancel_file_export(App&, CommandRequest& request) { not_available(request); }
void save_file(App&, CommandRequest& request) { not_available(request); }

}  // namespace zorvi::commands
