/*
 * Declares the functions behind the page's commands, grouped by area and all given one signature
 * by ZORVI_COMMAND. They return void, so results and errors have to travel through the request.
 * The signature does not show whether a handler is sync or async, nor which arguments it reads;
 * that has to be looked up in its definition.
 */
#pragma once
// Every application command, one function each, named as the page names it. A sync handler answers
// request.reply before it returns; an async one is run by the dispatcher on the async runtime and
// answers from there. Each reads its own arguments and states with shell/arguments.h.
#include "platform/app.h"
#include "platform/command.h"

// Leaves out the closing semicolon, so ZORVI_COMMAND(greet); declares void greet with the two
// reference parameters. The leading :: finds the types from the global namespace wherever the
// macro is used. It stays defined after this header, so an including file can also head a
// definition with it.
#define ZORVI_COMMAND(name) void name(::zorvi::platform::App& app, ::zorvi::platform::CommandRequest& request)

namespace zorvi::commands {

// Shell
ZORVI_COMMAND(greet);
// A definition must sit in this namespace with exactly these parameter types. With others it would
// be a separate overload, and the function declared here would stay undefined, which shows only
// when something that uses it is linked.
ZORVI_COMMAND(get_platform);
ZORVI_COMMAND(get_platform_info);
ZORVI_COMMAND(get_install_location);
ZORVI_COMMAND(os_permission_status);
ZORVI_COMMAND(open_permission_settings);
ZORVI_COMMAND(frontmost_app);
ZORVI_COMMAND(set_telemetry_user);
ZORVI_COMMAND(set_telemetry_dev_mode);
ZORVI_COMMAND(launcher_submit);
ZORVI_COMMAND(launcher_hide);
ZORVI_COMMAND(launcher_shortcut_get);
ZORVI_COMMAND(launcher_shortcut_set);
ZORVI_COMMAND(launcher_shortcut_default);
ZORVI_COMMAND(set_tray_menu);
ZORVI_COMMAND(take_pending_app_link);
ZORVI_COMMAND(take_pending_magic_link);

// Accounts and connections
ZORVI_COMMAND(cancel_oauth_sign_in);
ZORVI_COMMAND(unifiedto_cancel_connect);
ZORVI_COMMAND(get_stored_email);
ZORVI_COMMAND(get_stored_api_key);
ZORVI_COMMAND(get_stored_session);
ZORVI_COMMAND(get_stored_profile);
ZORVI_COMMAND(verify_session);
ZORVI_COMMAND(refresh_profile);
ZORVI_COMMAND(auth_send_otp);
ZORVI_COMMAND(auth_login);
ZORVI_COMMAND(auth_request_magic_link);
ZORVI_COMMAND(auth_magic_link);
ZORVI_COMMAND(apple_sign_in);
ZORVI_COMMAND(google_sign_in);
ZORVI_COMMAND(microsoft_sign_in);
ZORVI_COMMAND(sso_sign_in);
ZORVI_COMMAND(sso_discover);
ZORVI_COMMAND(auth_register_session);
ZORVI_COMMAND(auth_sign_out);
ZORVI_COMMAND(auth_abort_login);
ZORVI_COMMAND(unifiedto_connect);
ZORVI_COMMAND(custom_mcp_oauth_connect);

// Local file access
ZORVI_COMMAND(app_files_execute);
ZORVI_COMMAND(app_file_grants_list);
ZORVI_COMMAND(app_file_grant_pick);
ZORVI_COMMAND(app_file_grant_revoke);
ZORVI_COMMAND(app_file_grant_set_write);
ZORVI_COMMAND(begin_file_export);
ZORVI_COMMAND(append_file_export_chunk);
ZORVI_COMMAND(finish_file_export);
ZORVI_COMMAND(cancel_file_export);
ZORVI_COMMAND(save_file);

// Scheduled tasks
ZORVI_COMMAND(tasks_list);
ZORVI_COMMAND(task_create);
ZORVI_COMMAND(task_update);
ZORVI_COMMAND(task_edit);
ZORVI_COMMAND(task_delete);
ZORVI_COMMAND(task_set_prompt);
ZORVI_COMMAND(task_set_enabled);
ZORVI_COMMAND(tasks_get_settings);
ZORVI_COMMAND(tasks_set_settings);
ZORVI_COMMAND(tasks_set_active_user);
ZORVI_COMMAND(task_run_now);

// Agent browser bridge
ZORVI_COMMAND(browser_bridge_status);
ZORVI_COMMAND(browser_bridge_agent);
ZORVI_COMMAND(device_resume);
// This and device_pause at the end of the group are two commands one letter apart with the same
// signature, so the compiler cannot notice when one is used for the other.
ZORVI_COMMAND(device_paused);
ZORVI_COMMAND(browser_device_id);
ZORVI_COMMAND(browser_settings_get);
ZORVI_COMMAND(browser_settings_set);
ZORVI_COMMAND(browser_check);
ZORVI_COMMAND(check_node_npm);
ZORVI_COMMAND(browser_install);
ZORVI_COMMAND(browser_run);
ZORVI_COMMAND(browser_vault_save);
ZORVI_COMMAND(browser_vault_delete);
ZORVI_COMMAND(browser_vault_list);
ZORVI_COMMAND(browser_bridge_start);
ZORVI_COMMAND(browser_bridge_refresh);
ZORVI_COMMAND(browser_bridge_stop);
ZORVI_COMMAND(device_pause);

// Meeting recording
ZORVI_COMMAND(start_meeting_capture);
ZORVI_COMMAND(stop_meeting_capture);
ZORVI_COMMAND(cancel_meeting_capture);
ZORVI_COMMAND(active_meeting_spool);
ZORVI_COMMAND(set_meeting_detection_enabled);
ZORVI_COMMAND(open_meeting_prompt);
ZORVI_COMMAND(close_meeting_prompt);
ZORVI_COMMAND(open_recorder_pill);
ZORVI_COMMAND(close_recorder_pill);
ZORVI_COMMAND(reveal_recorder_pill);
ZORVI_COMMAND(expand_recorder);
ZORVI_COMMAND(collapse_recorder);
ZORVI_COMMAND(set_recorder_pill_warning);
ZORVI_COMMAND(show_meeting_reminder);
ZORVI_COMMAND(begin_save_keep_awake);
ZORVI_COMMAND(end_save_keep_awake);
ZORVI_COMMAND(plan_meeting_wav);
ZORVI_COMMAND(upload_meeting_wav_part);
ZORVI_COMMAND(upload_meeting_audio_file);

// Front-end data services
ZORVI_COMMAND(memory_spill_open);
// Both parameters are references and nothing is copied at the call, so work that goes on after a
// handler has returned depends on the app and the request still being alive.
ZORVI_COMMAND(memory_spill_begin);
ZORVI_COMMAND(memory_spill_append);
ZORVI_COMMAND(memory_spill_finish);
ZORVI_COMMAND(memory_spill_read);
ZORVI_COMMAND(memory_spill_remove);
ZORVI_COMMAND(memory_spill_clear);
ZORVI_COMMAND(save_artefact);
ZORVI_COMMAND(read_artefact_data);
ZORVI_COMMAND(resolve_artefact_download_url);
ZORVI_COMMAND(resolve_meeting_audio_url);
ZORVI_COMMAND(capture_view_snapshot);

// Release channels
ZORVI_COMMAND(release_channel_discard);
// Declaring a name twice is legal in C++, so a command entered a second time in this list brings
// no error.
ZORVI_COMMAND(release_channel_check);
ZORVI_COMMAND(release_channel_download);
ZORVI_COMMAND(release_channel_install);

}  // namespace zorvi::commands
