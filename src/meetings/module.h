#pragma once
// Meeting recording: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_MEETINGS_COMMANDS(X)       \
  X(SYNC, start_meeting_capture)         \
  X(SYNC, stop_meeting_capture)          \
  X(SYNC, cancel_meeting_capture)        \
  X(SYNC, active_meeting_spool)          \
  X(SYNC, set_meeting_detection_enabled) \
  X(SYNC, open_meeting_prompt)           \
  X(SYNC, close_meeting_prompt)          \
  X(SYNC, open_recorder_pill)            \
  X(SYNC, close_recorder_pill)           \
  X(SYNC, reveal_recorder_pill)          \
  X(SYNC, expand_recorder)               \
  X(SYNC, collapse_recorder)             \
  X(SYNC, set_recorder_pill_warning)     \
  X(SYNC, show_meeting_reminder)         \
  X(SYNC, begin_save_keep_awake)         \
  X(SYNC, end_save_keep_awake)           \
  X(ASYNC, plan_meeting_wav)             \
  X(ASYNC, upload_meeting_wav_part)      \
  X(ASYNC, upload_meeting_audio_file)

ZORVI_DECLARE_COMMANDS(ZORVI_MEETINGS_COMMANDS)

namespace zorvi::meetings {

inline constexpr std::string_view kMicPermissionFailedLine = "[recorder] mic permission: with_webview failed: {}\n";

std::expected<void, std::string> install_states(platform::App& app);
void start(platform::App& app);
// A recording still running is ended and kept; the save's keep-awake request is released.
void exit(platform::App& app);

inline constexpr std::array kCommands{ZORVI_MEETINGS_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"meetings", kCommands, {.install_states = &install_states, .start = &start, .exit = &exit}};

}  // namespace zorvi::meetings
