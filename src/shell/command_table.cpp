/*
 * Keeps the fixed list of application commands and looks entries up by name, with all the
 * preparation done during compilation. The macros pair each handler with its name and kind in
 * kTable, and make_length_index copies those entries into kByLength, ordered by name length.
 * find_command asks commands_of_length for the run that matches the name's length and compares
 * names only there, while command_table hands out the original grouped order. The static
 * assertions tie the table to the header's constants, so adding a command also means raising
 * kCommandCount and the count of its kind.
 */
#include "shell/command_table.h"

#include <array>
#include <cstdint>

#include "shell/command_handlers.h"

namespace zorvi::shell {

namespace {

// The stringised identifier serves as both the name callers send and the handler's name in
// zorvi::commands, so renaming a handler renames its command. An identifier with no handler
// declared there does not compile.
#define SYNC(name) CommandEntry{#name, CommandKind::Sync, &::zorvi::commands::name}
// Differs from SYNC only in the kind, which the dispatcher acts on: a Sync handler runs before
// dispatch_command returns, an Async one in a spawned task.
#define ASYNC(name) CommandEntry{#name, CommandKind::Async, &::zorvi::commands::name}

// More entries than kCommandCount do not compile. The order here is what command_table shows, and
// it also decides the order among names of equal length in the index.
constexpr std::array<CommandEntry, kCommandCount> kTable{{
    // Shell
    SYNC(greet),
    SYNC(get_platform),
    SYNC(get_platform_info),
    SYNC(get_install_location),
    SYNC(os_permission_status),
    SYNC(open_permission_settings),
    SYNC(frontmost_app),
    SYNC(set_telemetry_user),
    SYNC(set_telemetry_dev_mode),
    SYNC(launcher_submit),
    SYNC(launcher_hide),
    SYNC(launcher_shortcut_get),
    SYNC(launcher_shortcut_set),
    SYNC(launcher_shortcut_default),
    SYNC(set_tray_menu),
    SYNC(take_pending_app_link),
    SYNC(take_pending_magic_link),
    // Accounts and connections
    SYNC(cancel_oauth_sign_in),
    SYNC(unifiedto_cancel_connect),
    ASYNC(get_stored_email),
    ASYNC(get_stored_api_key),
    ASYNC(get_stored_session),
    ASYNC(get_stored_profile),
    ASYNC(verify_session),
    ASYNC(refresh_profile),
    ASYNC(auth_send_otp),
    ASYNC(auth_login),
    ASYNC(auth_request_magic_link),
    ASYNC(auth_magic_link),
    ASYNC(apple_sign_in),
    ASYNC(google_sign_in),
    ASYNC(microsoft_sign_in),
    ASYNC(sso_sign_in),
    ASYNC(sso_discover),
    ASYNC(auth_register_session),
    ASYNC(auth_sign_out),
    ASYNC(auth_abort_login),
    ASYNC(unifiedto_connect),
    ASYNC(custom_mcp_oauth_connect),
    // Local file access
    ASYNC(app_files_execute),
    ASYNC(app_file_grants_list),
    ASYNC(app_file_grant_pick),
    ASYNC(app_file_grant_revoke),
    ASYNC(app_file_grant_set_write),
    ASYNC(begin_file_export),
    ASYNC(append_file_export_chunk),
    ASYNC(finish_file_export),
    ASYNC(cancel_file_export),
    ASYNC(save_file),
    // Scheduled tasks
    SYNC(tasks_list),
    SYNC(task_create),
    SYNC(task_update),
    SYNC(task_edit),
    SYNC(task_delete),
    SYNC(task_set_prompt),
    SYNC(task_set_enabled),
    SYNC(tasks_get_settings),
    SYNC(tasks_set_settings),
    SYNC(tasks_set_active_user),
    ASYNC(task_run_now),
    // Agent browser bridge
    SYNC(browser_bridge_status),
    SYNC(browser_bridge_agent),
    SYNC(device_resume),
    SYNC(device_paused),
    SYNC(browser_device_id),
    SYNC(browser_settings_get),
    SYNC(browser_settings_set),
    ASYNC(browser_check),
    ASYNC(check_node_npm),
    ASYNC(browser_install),
    ASYNC(browser_run),
    ASYNC(browser_vault_save),
    ASYNC(browser_vault_delete),
    ASYNC(browser_vault_list),
    ASYNC(browser_bridge_start),
    ASYNC(browser_bridge_refresh),
    ASYNC(browser_bridge_stop),
    ASYNC(device_pause),
    // Meeting recording
    SYNC(start_meeting_capture),
    SYNC(stop_meeting_capture),
    SYNC(cancel_meeting_capture),
    SYNC(active_meeting_spool),
    SYNC(set_meeting_detection_enabled),
    SYNC(open_meeting_prompt),
    SYNC(close_meeting_prompt),
    SYNC(open_recorder_pill),
    SYNC(close_recorder_pill),
    SYNC(reveal_recorder_pill),
    SYNC(expand_recorder),
    SYNC(collapse_recorder),
    SYNC(set_recorder_pill_warning),
    SYNC(show_meeting_reminder),
    SYNC(begin_save_keep_awake),
    SYNC(end_save_keep_awake),
    ASYNC(plan_meeting_wav),
    ASYNC(upload_meeting_wav_part),
    ASYNC(upload_meeting_audio_file),
    // Front-end data services
    ASYNC(memory_spill_open),
    ASYNC(memory_spill_begin),
    ASYNC(memory_spill_append),
    ASYNC(memory_spill_finish),
    ASYNC(memory_spill_read),
    ASYNC(memory_spill_remove),
    ASYNC(memory_spill_clear),
    ASYNC(save_artefact),
    ASYNC(read_artefact_data),
    ASYNC(resolve_artefact_download_url),
    ASYNC(resolve_meeting_audio_url),
    ASYNC(capture_view_snapshot),
    // Release channels
    SYNC(release_channel_discard),
    ASYNC(release_channel_check),
    ASYNC(release_channel_download),
    ASYNC(release_channel_install),
}};

#undef SYNC
#undef ASYNC

// The table again, ordered by name length, with where each length's run starts.
struct LengthIndex {
  // Copies of the kTable entries; their names are views of string literals, so they stay valid for
  // the whole process.
  std::array<CommandEntry, kCommandCount> entries{};
  // One slot for each length from 0 to 29 and a closing one, 31 in all, so start[length + 1]
  // exists even for the longest name. A byte holds every position while the table has at most 255
  // entries.
  std::array<std::uint8_t, kMaxCommandName + 2> start{};
};

// Makes one pass over kTable per length. For example, greet is the sole five-byte name, so
// start[5] is 0 and start[6] to start[9] are 1; save_file and task_edit then take positions 1 and
// 2, and start[10] is 3.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t length = 0; length <= kMaxCommandName; ++length) {
    // Recorded before the entries of this length are copied, so a length without names gets the
    // same start as the next one and its run is empty.
    index.start[length] = static_cast<std::uint8_t>(next);
    for (const auto& entry : kTable)
      if (entry.name.size() == length) index.entries[next++] = entry;
  }
  // Closes the last run; without it the size of the longest names' run could not be computed.
  index.start[kMaxCommandName + 1] = static_cast<std::uint8_t>(next);
  return index;
}

constexpr LengthIndex kByLength = make_length_index();

// With a duplicate, find_command would return whichever entry comes first and the other handler
// could never be reached.
constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].name == kTable[j].name) return false;
  return true;
}

constexpr std::size_t count_of(CommandKind kind) {
  std::size_t n = 0;
  for (const auto& entry : kTable) n += entry.kind == kind ? 1 : 0;
  return n;
}

// Needs a length of at most kMaxCommandName, because it reads the slot after it.
constexpr std::size_t count_of_length(std::size_t length) {
  return kByLength.start[length + 1] - kByLength.start[length];
}

static_assert(names_are_distinct());
static_assert(count_of(CommandKind::Sync) == 53 && count_of(CommandKind::Async) == 60);
// A name longer than kMaxCommandName is never copied into the index, so the total would fall short
// of kCommandCount.
static_assert(kByLength.start[kMaxCommandName + 1] == kCommandCount, "every name is 5 to 29 bytes long");
// Keeps both bounds tight: at least one command has the shortest permitted length and one the
// longest.
static_assert(count_of_length(kMinCommandName) > 0 && count_of_length(kMaxCommandName) > 0);
// Gaps in the lengths: a lookup of such a length gets an empty run and compares nothing. A new
// command of one of these lengths has to change these assertions.
static_assert(count_of_length(6) == 0 && count_of_length(7) == 0 && count_of_length(8) == 0);
static_assert(count_of_length(26) == 0 && count_of_length(27) == 0 && count_of_length(28) == 0);

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

std::span<const CommandEntry> commands_of_length(std::size_t length) noexcept {
  // Has to come before the index is read, since the length comes from whatever name was requested
  // and a larger one would run past the end of start.
  if (length < kMinCommandName || length > kMaxCommandName) return {};
  return std::span(kByLength.entries).subspan(kByLength.start[length], count_of_length(length));
}

// The result points into kByLength, not kTable, and stays valid for the whole process. Looking up
// "task_edit" compares it with save_file first and then matches; an empty name has length 0 and
// gives null.
const CommandEntry* find_command(std::string_view name) noexcept {
  for (const auto& entry : commands_of_length(name.size()))
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace zorvi::shell
