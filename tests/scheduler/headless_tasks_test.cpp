// The task store and commands in the real client, driven through the headless control protocol.
#include <gtest/gtest.h>

#include <fstream>

#include "app/headless_process.h"
#include "base/file_util.h"

namespace zorvi::scheduler {
namespace {

namespace fs = std::filesystem;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// A missing reply is recorded as a failure and replaced by one with ok false, so the callers'
// lookups and comparisons still run instead of throwing.
Json invoke(HeadlessProcess& client, std::string command, Json args = Json::object()) {
  auto reply = client.request({{"invoke", std::move(command)}, {"args", std::move(args)}});
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(Json{{"ok", false}, {"error", "no reply"}});
}

TEST(HeadlessTasks, StartUpKeepsACorruptFileAndTheCommandsWorkTheStore) {
  XdgHome home;
  const fs::path data = home.root() / "config" / "com.kandro.desktop";
  fs::create_directories(data);
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the client starts. The JSON is cut off inside a string and can't be parsed.
  std::ofstream(data / "scheduled-tasks.json", std::ios::binary) << "[{\"id\": \"cut short";
  std::ofstream(data / "scheduled-tasks-settings.json", std::ios::binary) << R"({"launchAtLogin": true})";

  HeadlessProcess client(home);
  auto autostart = client.wait_for([](const Json& l) { return l.value("service", "") == "autostart"; });
  ASSERT_TRUE(autostart.has_value());
  EXPECT_EQ((*autostart)["enabled"], true);

  auto listed = invoke(client, "tasks_list");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["value"], Json::array());
  // The unreadable bytes are kept unchanged beside the store, which itself starts empty.
  EXPECT_EQ(base::read_file(data / "scheduled-tasks.json.corrupt").value(), "[{\"id\": \"cut short");

  // Weekdays count from Sunday as 0, so 1 and 3 are Monday and Wednesday.
  Json input = {{"title", "Morning"}, {"prompt", "Summarise my inbox"}, {"agentId", "agent"}, {"orgId", "org"},
                {"userId", "u1"}, {"source", "manual"}, {"devMode", false},
                {"schedule", {{"kind", "recurring"},
                              {"rule", {{"freq", "weekly"}, {"atTime", "09:00"}, {"byWeekday", {1, 3}},
                                        {"tz", "Europe/Berlin"}}}}}};
  auto created = invoke(client, "task_create", {{"input", input}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"]["id"];
  EXPECT_FALSE(created["value"]["nextRunAt"].is_null());

  auto edited = invoke(client, "task_set_prompt", {{"id", id}, {"prompt", "  Summarise it all "}});
  ASSERT_EQ(edited["ok"], true) << edited.dump();
  EXPECT_EQ(edited["value"]["prompt"], "Summarise it all");
  auto off = invoke(client, "task_set_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(off["ok"], true) << off.dump();
  auto bad = invoke(client, "task_create", {{"input", {{"title", "x"}}}});
  EXPECT_EQ(bad["ok"], false);
  // The title is there, so prompt is the first field found missing. The refused task is not
  // stored: the list below has one entry.
  EXPECT_EQ(bad["error"], "invalid args `input` for command `task_create`: missing field `prompt`");

  listed = invoke(client, "tasks_list");
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["enabled"], false);
  // Switching a task off also clears its next run, which was set when the task was created.
  EXPECT_TRUE(listed["value"][0]["nextRunAt"].is_null());
  EXPECT_EQ(invoke(client, "tasks_set_active_user", {{"userId", "u1"}})["ok"], true);
  EXPECT_EQ(invoke(client, "tasks_get_settings")["value"], Json({{"launchAtLogin", true}}));
  // The client has to end before its files are read and before a second one starts on the same
  // home.
  EXPECT_EQ(client.finish(), 0);

  // What the commands left in the files is what the next start reads.
  auto file = base::read_file(data / "scheduled-tasks.json").value();
  EXPECT_EQ(file.front(), '[');
  EXPECT_NE(file.back(), '\n');
  EXPECT_NE(file.find("\"prompt\": \"Summarise it all\""), std::string::npos);
  EXPECT_EQ(base::read_file(data / "scheduled-tasks-user.txt").value(), "u1");

  HeadlessProcess again(home);
  auto relisted = invoke(again, "tasks_list");
  ASSERT_EQ(relisted["value"].size(), 1u);
  EXPECT_EQ(relisted["value"][0]["id"], id);
  // Signed out: the run is refused and the task left as it was.
  auto run = invoke(again, "task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  // The reply's own id is copied into the expected object because the test can't foresee it.
  // Comparing whole objects also shows that a refusal carries no value.
  EXPECT_EQ(run, Json({{"id", run["id"]}, {"ok", false}, {"error", "Sign in to run this task."}}));
  // The owner is compared before the sign-in is checked: nobody is signed in here either, yet u2
  // gets the account message.
  EXPECT_EQ(invoke(again, "task_run_now", {{"id", id}, {"expectedUser", "u2"}})["error"],
            "This task belongs to another account — switch accounts to run it.");
  EXPECT_EQ(invoke(again, "task_delete", {{"id", id}})["ok"], true);
  EXPECT_EQ(again.finish(), 0);
  // Deleting the last task leaves an empty array, not a missing file.
  EXPECT_EQ(base::read_file(data / "scheduled-tasks.json").value(), "[]");
}

}  // namespace
}  // namespace zorvi::scheduler
