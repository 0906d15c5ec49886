// Artefact commands, which this build does not offer yet.
#include "frontdata/availability.h"
#include "frontdata/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(frontdata::kNotAvailable); }
}  // namespace

ZORVI_ASYNC_COMMAND(save_artefact) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(read_artefact_data) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(resolve_artefact_download_url) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(resolve_meeting_audio_url) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
