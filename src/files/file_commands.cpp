/*
 * Connects webview calls to the file operations: a command reads its arguments by key, borrows the
 * shared FileAccessState where it needs it, starts the matching coroutine and answers the request
 * with the result. The generic command hands a name and a JSON payload to the dispatcher and
 * chooses between resolve and reject itself, while the others pass their result to the reply's
 * answer. An export spans several calls, a begin, then chunks, then a finish or cancel, tied
 * together by a handle and the calling webview's label.
 */
#include <chrono>
#include <memory>

#include "base/co.h"
#include "files/export_commands.h"
#include "files/file_save.h"
#include "files/file_access_state.h"
#include "files/file_dispatcher.h"
#include "files/grant_commands.h"
#include "files/module.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {

// The whole `payload` member, whatever it holds; it must be present.
std::expected<platform::Json, std::string> payload_argument(const CommandRequest& request) {
  std::string_view command = request.name;
  auto value = platform::detail::argument_value(request, command, "payload");
  if (!value) return std::unexpected(std::move(value.error()));
  // argument_value's own error has already been returned above; a null pointer inside a good
  // result means the key is absent, which becomes the missing-key text here.
  if (*value == nullptr)
    return std::unexpected(platform::detail::invalid_args("payload", command,
                                                          base::fmt(platform::kMissingKey, command, "payload")));
  // The first star opens the expected, the second follows the pointer. Returning by value copies
  // the JSON out of the request, so the command can move it into the dispatcher.
  return **value;
}

}  // namespace

ZORVI_ASYNC_COMMAND(app_files_execute) {
  ZORVI_CO_TRY_READ(request, name, platform::read_argument<std::string>(request, "command"));
  ZORVI_CO_TRY_READ(request, payload, payload_argument(request));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::execute_file_command(std::move(state), std::move(name), std::move(payload));
  auto outcome = co_await std::move(work);
  // A failed file operation still resolves, because its error travels inside the envelope: a
  // refusal for too many running commands, for example, arrives as a resolved reply. Reject is for
  // the outcome's own error, a bare sentence without an envelope.
  if (outcome) request.reply.resolve(files::to_reply_json(*outcome));
  else request.reply.reject(outcome.error());
}

ZORVI_ASYNC_COMMAND(app_file_grants_list) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::list_grants(std::move(state));
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(app_file_grant_pick) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::pick_grant(std::move(state), app.services().dialogs);
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(app_file_grant_set_write) {
  ZORVI_CO_TRY_READ(request, grant_id, platform::read_argument<std::string>(request, "grantId"));
  ZORVI_CO_TRY_READ(request, write, platform::read_argument<bool>(request, "write"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::set_grant_write_flag(std::move(state), std::move(grant_id), write);
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(app_file_grant_revoke) {
  ZORVI_CO_TRY_READ(request, grant_id, platform::read_argument<std::string>(request, "grantId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::revoke_grant(std::move(state), std::move(grant_id));
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(begin_file_export) {
  ZORVI_CO_TRY_READ(request, suggested, platform::read_argument<std::string>(request, "suggestedName"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  // The owner label is taken from the caller record, not from an argument. The state is not moved
  // into the call, so this frame keeps it alive until the answer is given.
  auto work = files::begin_export_command(state->exports(), request.caller.webview_label,
                                          files::dialog_save_picker(app), std::move(suggested));
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(append_file_export_chunk) {
  ZORVI_CO_TRY_READ(request, state,
                    platform::borrow_state<files::FileAccessState>(app, request, "state"));
  // No argument is read by key here: the headers and the body go on as they came, so the chunk
  // need not be encoded as JSON text.
  auto work = files::append_export_command(state->exports(), request.caller.webview_label, request.headers,
                                           request.body);
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(finish_file_export) {
  ZORVI_CO_TRY_READ(request, handle, platform::read_argument<std::string>(request, "handle"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::finish_export_command(state->exports(), request.caller.webview_label, std::move(handle));
  request.reply.answer(co_await std::move(work));
}

ZORVI_ASYNC_COMMAND(cancel_file_export) {
  ZORVI_CO_TRY_READ(request, handle, platform::read_argument<std::string>(request, "handle"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, request, "state"));
  auto work = files::cancel_export_command(state->exports(), request.caller.webview_label, std::move(handle));
  request.reply.answer(co_await std::move(work));
}

// Takes the whole file as one base64 string in a single call, so it needs no handle, registry
// entry or FileAccessState.
ZORVI_ASYNC_COMMAND(save_file) {
  ZORVI_CO_TRY_READ(request, suggested, platform::read_argument<std::string>(request, "suggestedName"));
  ZORVI_CO_TRY_READ(request, base64, platform::read_argument<std::string>(request, "base64"));
  auto work = files::save_file_body(files::dialog_save_picker(app), std::move(suggested), std::move(base64));
  request.reply.answer(co_await std::move(work));
}

}  // namespace zorvi::commands
