// Name lookup: every command is found by its exact name and nothing else is.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "command_call.h"
#include "app/modules.h"

namespace zorvi::shell {
namespace {

using testing::FakeApp;
using testing::ReplyBox;

// Checks the command table against two name lists written out by hand, then by lookup and by
// dispatch. The lists fix which commands exist and whether each is sync or async. Every entry is
// then found by name and run once through the dispatcher, while near misses must be turned down
// without an answer. The last test looks at the buckets by name length that the table offers
// through of_length.
const platform::CommandTable& table() { return app::modules().commands; }

// The commands the front end knows, as its contract lists them.
const std::set<std::string> kSyncNames = {
    "greet", "get_platform", "get_platform_info", "get_install_location", "os_permission_status",
    "open_permission_settings", "frontmost_app", "set_telemetry_user", "set_telemetry_dev_mode", "launcher_submit",
    "launcher_hide", "launcher_shortcut_get", "launcher_shortcut_set", "launcher_shortcut_default", "set_tray_menu",
    "take_pending_app_link", "take_pending_magic_link", "cancel_oauth_sign_in", "unifiedto_cancel_connect",
    "tasks_list", "task_create", "task_update", "task_edit", "task_delete", "task_set_prompt", "task_set_enabled",
    "tasks_get_settings", "tasks_set_settings", "tasks_set_active_user", "browser_bridge_status",
    "browser_bridge_agent", "device_resume", "device_paused", "browser_device_id", "browser_settings_get",
    "browser_settings_set", "start_meeting_capture", "stop_meeting_capture", "cancel_meeting_capture",
    "active_meeting_spool", "set_meeting_detection_enabled", "open_meeting_prompt", "close_meeting_prompt",
    "open_recorder_pill", "close_recorder_pill", "reveal_recorder_pill", "expand_recorder", "collapse_recorder",
    "set_recorder_pill_warning", "show_meeting_reminder", "begin_save_keep_awake", "end_save_keep_awake",
    "release_channel_discard"};

// A new command needs its name in the list for its kind and a higher count in the tests below: 53
// sync and 60 async give the 113 that the length test adds up to.
const std::set<std::string> kAsyncNames = {
    "get_stored_email", "get_stored_api_key", "get_stored_session", "get_stored_profile", "verify_session",
    "refresh_profile", "auth_send_otp", "auth_login", "auth_request_magic_link", "auth_magic_link", "apple_sign_in",
    "google_sign_in", "microsoft_sign_in", "sso_sign_in", "sso_discover", "auth_register_session", "auth_sign_out",
    "auth_abort_login", "unifiedto_connect", "custom_mcp_oauth_connect", "app_files_execute", "app_file_grants_list",
    "app_file_grant_pick", "app_file_grant_revoke", "app_file_grant_set_write", "begin_file_export",
    "append_file_export_chunk", "finish_file_export", "cancel_file_export", "save_file", "task_run_now",
    "browser_check", "check_node_npm", "browser_install", "browser_run", "browser_vault_save", "browser_vault_delete",
    "browser_vault_list", "browser_bridge_start", "browser_bridge_refresh", "browser_bridge_stop", "device_pause",
    "plan_meeting_wav", "upload_meeting_wav_part", "upload_meeting_audio_file", "memory_spill_open",
    "memory_spill_begin", "memory_spill_append", "memory_spill_finish", "memory_spill_read", "memory_spill_remove",
    "memory_spill_clear", "save_artefact", "read_artefact_data", "resolve_artefact_download_url",
    "resolve_meeting_audio_url", "capture_view_snapshot", "release_channel_check", "release_channel_download",
    "release_channel_install"};

TEST(CommandTable, HoldsExactlyTheContractsCommandsWithTheirKinds) {
  // A set silently drops a name typed twice, so the sizes are checked first to catch a duplicate
  // in the lists.
  ASSERT_EQ(kSyncNames.size(), 53u);
  ASSERT_EQ(kAsyncNames.size(), 60u);
  std::set<std::string> sync, async;
  for (const auto& entry : table().all())
    (entry.kind == platform::CommandKind::Sync ? sync : async).insert(std::string(entry.name));
  // Equality works both ways: a command absent from the table, an extra one, or one registered
  // under the wrong kind all break it.
  EXPECT_EQ(sync, kSyncNames);
  EXPECT_EQ(async, kAsyncNames);
}

// Sync commands answer before dispatch returns, async ones from another thread afterwards; every
// one answers exactly once, whatever its arguments.
TEST(CommandTable, EveryCommandRunsThroughTheDispatcherAndAnswersOnce) {
  // One app serves all commands and none of the task states are registered. With empty arguments
  // many commands fail, which is fine here: an error is an answer too.
  auto app = FakeApp::make();
  for (const auto& entry : table().all()) {
    SCOPED_TRACE(std::string(entry.name));
    ReplyBox box;
    auto request = testing::make_request(std::string(entry.name), platform::OrderedJson::object(), box);
    ASSERT_TRUE(app::dispatch_command(*app, request));
    if (entry.kind == platform::CommandKind::Sync) {
      // There is no opposite check for async commands, since a quick one may already have answered
      // by now.
      EXPECT_TRUE(box.answered());
    }
    box.wait();
    EXPECT_EQ(box.count(), 1u);
  }
}

TEST(CommandLookup, FindsEveryNameExactly) {
  for (const auto& entry : table().all()) {
    const platform::CommandEntry* found = table().find(entry.name);
    ASSERT_NE(found, nullptr) << entry.name;
    EXPECT_EQ(found->name, entry.name);
    // Comparing the handlers as well as the name makes sure the entry found leads to the same code
    // as the one listed.
    EXPECT_EQ(found->sync, entry.sync);
    EXPECT_EQ(found->async, entry.async);
  }
}

TEST(CommandLookup, NearMissesAreNotCommands) {
  // "greeT" and "set_meeting_detection_enablee" have the length of a real command, so only their
  // bytes tell them apart, while "greet " already fails on its length of 6. The explicit size 6
  // keeps the NUL in the string; a comparison that stopped at the NUL would take it for greet.
  const std::string misses[] = {"Greet", "GREET", "greet ", " greet", "gree", "greeT", "greex", "greet\n",
                                 std::string("greet\0", 6), "task_delet", "task_deletee", "Task_delete",
                                 "task-delete", "tasks_lis", "plugin:greet", "set_meeting_detection_enablee", "",
                                 "get_platform_info "};
  auto app = FakeApp::make();
  for (const std::string& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table().find(name), nullptr);
    ReplyBox box;
    auto request = testing::make_request(name, platform::OrderedJson::object(), box);
    EXPECT_FALSE(app::dispatch_command(*app, request));
    // Left for the channel to answer, with the name as sent.
    EXPECT_FALSE(box.answered());
    EXPECT_FALSE(request.reply.answered());
    // The request is passed by reference and must come back untouched, because the caller still
    // needs its name and its reply.
    EXPECT_EQ(request.name, name);
  }
}

// Names outside 5..29 bytes, or of 6, 7, 8, 26, 27 or 28 bytes, meet an empty bucket: no
// comparison is made for them.
TEST(CommandLookup, LengthsWithoutCommandsHaveNoCandidates) {
  const std::set<std::size_t> empty_lengths = {6, 7, 8, 26, 27, 28};
  // Runs well past 29, and down to 0, so that of_length is also asked for lengths longer or
  // shorter than any command's.
  for (std::size_t length = 0; length <= 64; ++length) {
    // The two ends are real names: greet has 5 bytes and set_meeting_detection_enabled has 29.
    bool expect_none = length < 5 || length > 29 || empty_lengths.contains(length);
    EXPECT_EQ(table().of_length(length).empty(), expect_none) << length;
    for (const auto& entry : table().of_length(length)) EXPECT_EQ(entry.name.size(), length);
  }
  std::size_t total = 0;
  for (std::size_t length = 5; length <= 29; ++length) total += table().of_length(length).size();
  // The buckets together hold as many entries as both name lists, 53 + 60, so no command is lost
  // or filed twice.
  EXPECT_EQ(total, 113u);
  // Six bytes fall inside the range but on an empty bucket, and the next name is one byte past the
  // longest; both must give nullptr.
  EXPECT_EQ(table().find(std::string(6, 'a')), nullptr);
  EXPECT_EQ(table().find("set_meeting_detection_enabled_"), nullptr);  // 30 bytes
}

}  // namespace
}  // namespace zorvi::shell
