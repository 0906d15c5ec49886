// Artefact commands: save, preview and the two address resolutions.
#include "accounts/session_freshness.h"
#include "frontdata/artefact_transfer.h"
#include "frontdata/module.h"
#include "files/file_save.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::read_argument;
namespace fd = zorvi::frontdata;

namespace {

// The dispatcher keeps the application alive for the whole call, so the environment may point at it.
fd::ArtefactEnvironment artefact_environment(App& app) {
  fd::ArtefactEnvironment env;
  App* running = &app;
  // The lambda copies the pointer rather than referring to a local, so it stays usable after this
  // function has returned.
  env.id_token = [running] { return accounts::current_id_token(*running); };
  env.pick_save_path = files::dialog_save_picker(app);
  return env;
}

// Settles a request from a finished operation: a failure rejects with its own sentence, a success
// resolves with the value moved out of `result`, which the caller must not use afterwards.
template <class T>
void answer(CommandRequest& request, std::expected<T, std::string>& result) {
  if (!result) return request.reply.reject(result.error());
  request.reply.resolve(std::move(*result));
}

}  // namespace

// Once the arguments are read, this ends in one of three ways: rejected with a sentence, resolved
// with null, or resolved with the saved path. That third outcome is why it does not go through
// answer().
ZORVI_ASYNC_COMMAND(save_artefact) {
  ZORVI_CO_TRY_READ(request, cdn_base, read_argument<std::string>(request, "cdnBase"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, suggested_name, read_argument<std::string>(request, "suggestedName"));
  // Kept in this coroutine's frame because the operation takes it by reference; it has to outlast
  // the co_await below.
  const fd::ArtefactEnvironment env = artefact_environment(app);
  auto op = fd::save_artefact(env, std::move(cdn_base), std::move(id), std::move(suggested_name));
  auto saved = co_await std::move(op);
  if (!saved) {
    request.reply.reject(saved.error());
    co_return;
  }
  // The outer layer held no error, so an empty inner optional means the user dismissed the dialog,
  // which is not reported as a failure.
  if (!*saved) {
    request.reply.resolve(nullptr);
    co_return;
  }
  // The first star opens the expected and the second the optional; both were checked above.
  request.reply.resolve(std::move(**saved));
}

ZORVI_ASYNC_COMMAND(read_artefact_data) {
  ZORVI_CO_TRY_READ(request, cdn_base, read_argument<std::string>(request, "cdnBase"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  const fd::ArtefactEnvironment env = artefact_environment(app);
  auto op = fd::read_artefact_data(env, std::move(cdn_base), std::move(id));
  auto data = co_await std::move(op);
  // On success the page receives the JSON object as the operation built it, with the content in
  // base64 beside its media type.
  answer(request, data);
}

ZORVI_ASYNC_COMMAND(resolve_artefact_download_url) {
  ZORVI_CO_TRY_READ(request, cdn_base, read_argument<std::string>(request, "cdnBase"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  const fd::ArtefactEnvironment env = artefact_environment(app);
  auto op = fd::resolve_artefact_download_url(env, std::move(cdn_base), std::move(id));
  auto link = co_await std::move(op);
  answer(request, link);
}

ZORVI_ASYNC_COMMAND(resolve_meeting_audio_url) {
  ZORVI_CO_TRY_READ(request, api_base, read_argument<std::string>(request, "apiBase"));
  ZORVI_CO_TRY_READ(request, meeting_id, read_argument<std::string>(request, "meetingId"));
  // Read as an unsigned 32-bit number, the type the operation takes, so no narrowing happens on
  // the way.
  ZORVI_CO_TRY_READ(request, segment, read_argument<std::uint32_t>(request, "segment"));
  ZORVI_CO_TRY_READ(request, ext, read_argument<std::string>(request, "ext"));
  const fd::ArtefactEnvironment env = artefact_environment(app);
  auto op = fd::resolve_meeting_audio_url(env, std::move(api_base), std::move(meeting_id), segment, std::move(ext));
  auto link = co_await std::move(op);
  answer(request, link);
}

}  // namespace zorvi::commands
