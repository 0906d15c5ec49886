#include "frontdata/availability.h"
#include "frontdata/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(frontdata::kNotAvailable); }
}  // namespace

ZORVI_ASYNC_COMMAND(memory_spill_open) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_begin) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_append) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_finish) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_read) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_remove) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(memory_spill_clear) {
  not_available(request);
  co_return;
}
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
ZORVI_ASYNC_COMMAND(capture_view_snapshot) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
