#pragma once
// Meeting recording: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(start_meeting_capture);
ZORVI_SYNC_COMMAND(stop_meeting_capture);
ZORVI_SYNC_COMMAND(cancel_meeting_capture);
ZORVI_SYNC_COMMAND(active_meeting_spool);
ZORVI_SYNC_COMMAND(set_meeting_detection_enabled);
ZORVI_SYNC_COMMAND(open_meeting_prompt);
ZORVI_SYNC_COMMAND(close_meeting_prompt);
ZORVI_SYNC_COMMAND(open_recorder_pill);
ZORVI_SYNC_COMMAND(close_recorder_pill);
ZORVI_SYNC_COMMAND(reveal_recorder_pill);
ZORVI_SYNC_COMMAND(expand_recorder);
ZORVI_SYNC_COMMAND(collapse_recorder);
ZORVI_SYNC_COMMAND(set_recorder_pill_warning);
ZORVI_SYNC_COMMAND(show_meeting_reminder);
ZORVI_SYNC_COMMAND(begin_save_keep_awake);
ZORVI_SYNC_COMMAND(end_save_keep_awake);
ZORVI_ASYNC_COMMAND(plan_meeting_wav);
ZORVI_ASYNC_COMMAND(upload_meeting_wav_part);
ZORVI_ASYNC_COMMAND(upload_meeting_audio_file);

}  // namespace zorvi::commands

namespace zorvi::meetings {

inline constexpr std::string_view kMicPermissionFailedLine = "[recorder] mic permission: with_webview failed: {}\n";

std::expected<void, std::string> install_states(platform::App& app);
void start(platform::App& app);
// A recording still running is ended and kept; the save's keep-awake request is released.
void exit(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(start_meeting_capture),
    ZORVI_SYNC_ENTRY(stop_meeting_capture),
    ZORVI_SYNC_ENTRY(cancel_meeting_capture),
    ZORVI_SYNC_ENTRY(active_meeting_spool),
    ZORVI_SYNC_ENTRY(set_meeting_detection_enabled),
    ZORVI_SYNC_ENTRY(open_meeting_prompt),
    ZORVI_SYNC_ENTRY(close_meeting_prompt),
    ZORVI_SYNC_ENTRY(open_recorder_pill),
    ZORVI_SYNC_ENTRY(close_recorder_pill),
    ZORVI_SYNC_ENTRY(reveal_recorder_pill),
    ZORVI_SYNC_ENTRY(expand_recorder),
    ZORVI_SYNC_ENTRY(collapse_recorder),
    ZORVI_SYNC_ENTRY(set_recorder_pill_warning),
    ZORVI_SYNC_ENTRY(show_meeting_reminder),
    ZORVI_SYNC_ENTRY(begin_save_keep_awake),
    ZORVI_SYNC_ENTRY(end_save_keep_awake),
    ZORVI_ASYNC_ENTRY(plan_meeting_wav),
    ZORVI_ASYNC_ENTRY(upload_meeting_wav_part),
    ZORVI_ASYNC_ENTRY(upload_meeting_audio_file),
};

inline constexpr platform::Module kModule{"meetings", kCommands, {.install_states = &install_states, .start = &start, .exit = &exit}};

}  // namespace zorvi::meetings
