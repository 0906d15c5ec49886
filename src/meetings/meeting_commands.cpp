// The meeting-recording commands. Each reads its arguments and states in its fixed order, so
// that argument and state failures are already those of the finished commands.
#include "accounts/session_freshness.h"
#include "meetings/keep_awake_state.h"
#include "meetings/meeting_audio_upload.h"
#include "meetings/meeting_capture_state.h"
#include "meetings/meeting_windows.h"
#include "meetings/module.h"
#include "meetings/reminder_payload.h"
#include "meetings/wav_playback_input.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::borrow_state;
using platform::read_argument;
using platform::read_optional_argument;
namespace meet = zorvi::meetings;

// start() waits for the audio sources before it returns, so this call can last as long as the
// readiness timeout, ten seconds by default. The reply carries the sources that were opened.
void start_meeting_capture(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingCaptureState>(app, request, "state"));
  auto sources = state->start();
  if (!sources) return request.reply.reject(sources.error());
  request.reply.resolve(sources->to_json());
}

// The reply comes after the capture thread has been joined, so the spool path it carries names a
// file that thread has stopped writing. A recording with no frames is rejected rather than
// answered with a path.
void stop_meeting_capture(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingCaptureState>(app, request, "state"));
  auto spool = state->stop();
  if (!spool) return request.reply.reject(spool.error());
  request.reply.resolve(*spool);
}

// Resolves with null whether or not a recording was running, since cancel() does nothing without
// one.
void cancel_meeting_capture(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingCaptureState>(app, request, "state"));
  state->cancel();
  request.reply.resolve(nullptr);
}

// No recording is an ordinary answer here, given as null and not as a rejection. The lookup takes
// the recorder's mutex, so a call made during start() waits until that has finished.
void active_meeting_spool(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingCaptureState>(app, request, "state"));
  auto spool = state->active_spool();
  if (!spool) return request.reply.resolve(nullptr);
  request.reply.resolve(*spool);
}

// Meeting detection has no native side: the flag is accepted and changes nothing.
void set_meeting_detection_enabled(App&, CommandRequest& request) {
  ZORVI_TRY_READ(request, enabled, read_argument<bool>(request, "enabled"));
  request.reply.resolve(nullptr);
}

namespace {
// The shared ending of the window commands: a Status has no value to pass on, so success becomes
// null and failure becomes its message.
void answer(CommandRequest& request, const platform::Status& done) {
  if (!done) return request.reply.reject(done.error());
  request.reply.resolve(nullptr);
}
}  // namespace

// Arguments that were left out still appear in the address with an empty value: with only appName
// "Notes" it is /meeting-prompt?app=Notes&agentId=&orgId=&userId=.
void open_meeting_prompt(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, app_name, read_optional_argument(request, "appName"));
  ZORVI_TRY_READ(request, agent_id, read_optional_argument(request, "agentId"));
  ZORVI_TRY_READ(request, org_id, read_optional_argument(request, "orgId"));
  ZORVI_TRY_READ(request, user_id, read_optional_argument(request, "userId"));
  answer(request, meet::open_meeting_prompt(app, meet::meeting_prompt_address(app_name, agent_id, org_id, user_id)));
}

// Closing a prompt that is not open succeeds, so callers need not check first.
void close_meeting_prompt(App& app, CommandRequest& request) {
  answer(request, meet::close_window(app, meet::kMeetingPromptLabel));
}

void open_recorder_pill(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, agent_id, read_optional_argument(request, "agentId"));
  ZORVI_TRY_READ(request, org_id, read_optional_argument(request, "orgId"));
  ZORVI_TRY_READ(request, user_id, read_optional_argument(request, "userId"));
  // The windows state goes along because a new pill is created hidden, and the handle of its
  // delayed reveal is kept there.
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingWindowsState>(app, request, "state"));
  answer(request, meet::open_recorder_pill(app, state, meet::recorder_pill_address(agent_id, org_id, user_id)));
}

void close_recorder_pill(App& app, CommandRequest& request) {
  answer(request, meet::close_window(app, meet::kRecorderPillLabel));
}
void reveal_recorder_pill(App& app, CommandRequest& request) { answer(request, meet::reveal_recorder_pill(app)); }
void expand_recorder(App& app, CommandRequest& request) { answer(request, meet::expand_recorder(app)); }
// Unlike its two neighbours, this one fails when no pill is open: hiding the main window would
// otherwise leave nothing to come back from.
void collapse_recorder(App& app, CommandRequest& request) { answer(request, meet::collapse_recorder(app)); }

void set_recorder_pill_warning(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, showing, read_argument<bool>(request, "showing"));
  answer(request, meet::set_recorder_pill_warning(app, showing));
}

void show_meeting_reminder(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, payload, read_argument<meet::ReminderPayload>(request, "payload"));
  // A key given twice makes the payload invalid, though the body kept only its last value.
  if (auto once = platform::refuse_repeated_fields(request, request.name, "payload"); !once)
    return request.reply.reject(once.error());
  // Borrowed after both payload checks, so a bad payload is reported ahead of a missing state and
  // no reminder slot is taken for it.
  ZORVI_TRY_READ(request, state, borrow_state<meet::MeetingWindowsState>(app, request, "state"));
  answer(request, meet::show_meeting_reminder(app, state, payload));
}

void begin_save_keep_awake(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::KeepAwakeState>(app, request, "state"));
  // Paired with end_save_keep_awake, which calls end_save() on the same state.
  state->begin_save();
  request.reply.resolve(nullptr);
}

void end_save_keep_awake(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state, borrow_state<meet::KeepAwakeState>(app, request, "state"));
  state->end_save();
  request.reply.resolve(nullptr);
}

// File-backed playback is not offered here; the argument is still read, so a malformed call
// gets the reader's message first.
ZORVI_ASYNC_COMMAND(plan_meeting_wav) {
  ZORVI_CO_TRY_READ(request, input, read_argument<meet::MeetingWavPlanInput>(request, "input"));
  // Well-formed input is rejected too, with the same fixed message as the part upload below.
  request.reply.reject(meet::kWavPlaybackUnavailable);
  co_return;
}
ZORVI_ASYNC_COMMAND(upload_meeting_wav_part) {
  ZORVI_CO_TRY_READ(request, input,
                    read_argument<meet::MeetingWavPartInput>(request, "input"));
  request.reply.reject(meet::kWavPlaybackUnavailable);
  co_return;
}
namespace {
// The dispatcher keeps the application alive for the whole call, so the environment may point at it.
meet::UploadEnvironment upload_environment(App& app) {
  meet::UploadEnvironment env;
  // The lambdas outlive this function, so they capture this pointer by value and look the services
  // up when they are called.
  App* running = &app;
  env.cache_dir = [running]() -> std::expected<std::filesystem::path, std::string> {
    // A missing path service becomes an error the upload can report instead of a null dereference.
    if (!running->services().paths) return std::unexpected(std::string("the path service is not available"));
    return running->services().paths->app_cache_dir();
  };
  env.session_for_user = [running](std::string uid) { return accounts::session_for_user(*running, std::move(uid)); };
  env.active_spool = [running]() -> std::optional<std::string> {
    // try_get lets a missing recorder state count as no active recording, so it does not fail the
    // upload.
    auto capture = running->state().try_get<meet::MeetingCaptureState>();
    return capture ? capture->active_spool() : std::nullopt;
  };
  return env;
}
}  // namespace

ZORVI_ASYNC_COMMAND(upload_meeting_audio_file) {
  ZORVI_CO_TRY_READ(request, input,
                    read_argument<meet::MeetingAudioFileInput>(request, "input"));
  // Kept in the coroutine's frame, so it stays alive while the upload below is suspended.
  const meet::UploadEnvironment env = upload_environment(app);
  auto op = meet::upload_meeting_audio(env, request.caller.window_label, std::move(input));
  auto uploaded = co_await std::move(op);
  if (!uploaded) {
    // An upload failure is passed on with its own message; co_return then keeps the resolve below
    // from answering a second time.
    request.reply.reject(uploaded.error());
    co_return;
  }
  request.reply.resolve(uploaded->to_json());
}

}  // namespace zorvi::commands
