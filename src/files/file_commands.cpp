#include "files/availability.h"
#include "files/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {
void not_available(CommandRequest& request) { request.reply.reject(files::kNotAvailable); }
}  // namespace

ZORVI_ASYNC_COMMAND(app_files_execute) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(app_file_grants_list) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(app_file_grant_pick) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(app_file_grant_revoke) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(app_file_grant_set_write) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(begin_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(append_file_export_chunk) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(finish_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(cancel_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(save_file) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
