#include "frontdata/availability.h"
#include "shell/command_handlers.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(frontdata::kNotAvailable); }
}  // namespace

void memory_spill_open(App&, CommandRequest& request) { not_available(request); }
void memory_spill_begin(App&, CommandRequest& request) { not_available(request); }
void memory_spill_append(App&, CommandRequest& request) { not_available(request); }
void memory_spill_finish(App&, CommandRequest& request) { not_available(request); }
void memory_spill_read(App&, CommandRequest& request) { not_available(request); }
void memory_spill_remove(App&, CommandRequest& request) { not_available(request); }
void memory_spill_clear(App&, CommandRequest& request) { not_available(request); }
void save_artefact(App&, CommandRequest& request) { not_available(request); }
void read_artefact_data(App&, CommandRequest& request) { not_available(request); }
void resolve_artefact_download_url(App&, CommandRequest& request) { not_available(request); }
void resolve_meeting_audio_url(App&, CommandRequest& request) { not_available(request); }
void capture_view_snapshot(App&, CommandRequest& request) { not_available(request); }

}  // namespace zorvi::commands
